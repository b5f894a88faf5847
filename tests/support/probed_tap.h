#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace lecternix::test_support {

// One HTTP request on a new loopback connection, as the benchmarks' taps send it.
struct ProbedTap {
    bool sent = false;    // the connection was made and the request sent
    bool closed = false;  // the server ended the connection after it: the whole answer is in
    std::string answer;
    std::chrono::steady_clock::time_point closedAt{};
};

// Sends `request` to 127.0.0.1:`port` (TCP_NODELAY) and reads the answer until the server ends
// the connection, watching the key probe at once so that each of its lines is timed when it
// arrives: `onLine` gets each line with that time and says true once the probe's part is over.
// Ends when both are over, when the probe's output ends, or at `limit`.
ProbedTap tapWatchingProbe(
    std::uint16_t port, const std::string& request, ChildProcess& probe,
    std::chrono::steady_clock::time_point limit,
    const std::function<bool(const std::string& line, std::chrono::steady_clock::time_point)>&
        onLine);

}  // namespace lecternix::test_support
