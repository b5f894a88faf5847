#pragma once

#include <chrono>
#include <cstdint>

namespace lecternix::relay {

// How long rooms live and how often one client address may create rooms or miss (poll or
// command an unknown room, or send a wrong key). Counters are fixed windows that start with an
// address's first counted request.
struct RelayLimits {
    std::chrono::seconds roomIdle{30 * 60};        // a room ends this long after its last use
    std::chrono::seconds roomLifetime{12 * 3600};  // and this long after its creation at most
    std::int64_t createsPerWindow = 10;
    std::int64_t missesPerWindow = 20;
    std::chrono::seconds window{60};
};

// The HTTP limits of one connection.
inline constexpr std::size_t kMaxRequestHeadBytes = 8 * 1024;
// A body holds a receiver's outcome report for a batch of commands, each with its reason.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{30};

}  // namespace lecternix::relay
