#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/network.h"

namespace lecternix {

// The network stack on standalone Asio: one io_context run by a pool of worker threads, shared
// by every listener and connection it makes. Listeners bind one dual-stack IPv6 socket (IPv4
// where the machine has no IPv6) with SO_REUSEADDR, so a restarted receiver rebinds a port whose
// old connections linger in TIME_WAIT, while a port that another socket listens on still fails.
// A connection closes itself when its read, or the send after it, has not completed within the
// read's time-out.
//
// Destroying the stack cancels its listeners, stops the pool and joins it; it must outlive every
// listener and connection it made (handlers still pending are dropped without being called).
class AsioNetworkStack : public NetworkStack {
public:
    // `workerThreads` threads run the pool, at least 1.
    explicit AsioNetworkStack(unsigned workerThreads = defaultWorkerThreads());
    ~AsioNetworkStack() override;
    AsioNetworkStack(const AsioNetworkStack&) = delete;
    AsioNetworkStack& operator=(const AsioNetworkStack&) = delete;

    // Never none: bind errors arrive as the listener's `Failed` state.
    std::shared_ptr<NetworkListener> createListener(std::uint16_t port) override;

    // The number of cores clamped to [2, 3]: two threads at least, so one slow handler never
    // holds up accepting; three at most, because the workers share one queue and every hand-over
    // wakes a sleeping one (README, "Benchmarks").
    static unsigned defaultWorkerThreads();

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
    std::vector<std::thread> workers_;
};

}  // namespace lecternix
