#pragma once

#include <chrono>
#include <cstdint>

#include "relay/room_rules.h"

namespace lecternix::relay {

// How long rooms live, how many may live, and how often one client address (its limit key:
// limitKeyOf) may create rooms or miss (poll or command an unknown room, or send a wrong key).
// Counters are fixed windows that start with an address's first counted request.
struct RelayLimits {
    std::chrono::seconds roomIdle{30 * 60};        // a room ends this long after its last use
    std::chrono::seconds roomLifetime{12 * 3600};  // and this long after its creation at most
    std::int64_t createsPerWindow = 10;
    std::int64_t missesPerWindow = 20;
    std::chrono::seconds window{60};
    // Live rooms at most (the memory store's): a room and its creating address's counters take
    // about 500 bytes, so the default holds 100,000 rooms in some 50 MB, well within the
    // memory of the smallest virtual machines (512 MB).
    std::int64_t maxRooms = 100'000;
    // Live rooms one address may have created (the memory store's).
    std::int64_t liveRoomsPerAddress = 32;
    // How long after the store's receipt a command may still be pressed.
    std::chrono::milliseconds commandDeadline = kDefaultCommandDeadline;
};

// What the memory store counts for one live room against the relay's memory ceiling: the
// worst room a client can make (a full log of the longest ids and reasons, some 26 KB) with
// room to spare.
inline constexpr std::uint64_t kRoomMemoryBytes = 32 * 1024;
// The share of the memory ceiling (--max-memory, or the cgroup's or RLIMIT_AS) that rooms may
// take; the rest is the process's own, its connections' and the allocator's.
inline constexpr std::uint64_t kRoomMemoryShareDivisor = 2;
// Live rooms within a memory ceiling of `bytes`, at least one.
inline constexpr std::int64_t roomsWithinMemory(std::uint64_t bytes) {
    const std::uint64_t rooms = bytes / kRoomMemoryShareDivisor / kRoomMemoryBytes;
    return rooms == 0 ? 1 : static_cast<std::int64_t>(rooms);
}

// The HTTP limits of one connection.
inline constexpr std::size_t kMaxRequestHeadBytes = 8 * 1024;
// A body holds a receiver's outcome report for a batch of commands, each with its reason.
inline constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{30};
// A connection that has not yet sent one complete request head gets this long for it.
inline constexpr std::chrono::seconds kFirstHeadTimeout{5};
// Connections one peer address (limitKeyOf) may hold open at once, trusted proxies exempt.
inline constexpr unsigned kDefaultConnectionsPerAddress = 64;
// Descriptors kept free of client connections at least (see connectionCapsFor), and the limit
// assumed when the process has none.
inline constexpr std::uint64_t kMinDescriptorHeadroom = 64;
inline constexpr std::uint64_t kAssumedDescriptors = 65536;
// Log reads one room holds at once at most: its receiver, a receiver joined by PIN, one
// reconnecting, with room to spare.
inline constexpr std::size_t kMaxHeldReadsPerRoom = 8;
// Of those, phones' reads at most, so that phones never take the places of receivers; a phone's
// read over a cap is answered at once instead of held.
inline constexpr std::size_t kMaxHeldPhoneReadsPerRoom = 4;
// A held request refused for a cap is told to come back after this long.
inline constexpr unsigned kHeldRetryAfterSeconds = 2;

}  // namespace lecternix::relay
