#pragma once

#include <chrono>
#include <cstddef>
#include <span>

namespace lecternix {

// Tells a wake from suspend from two readings of the clocks: CLOCK_BOOTTIME counts the time
// suspended and CLOCK_MONOTONIC does not, so their gap grows by the length of each suspend and
// stays put otherwise. Pure.
class SuspendGap {
public:
    // A growth of the gap at least this long counts as a suspend; smaller ones are the clocks'
    // own jitter.
    static constexpr std::chrono::milliseconds kLeast{500};

    // `gap` is CLOCK_BOOTTIME less CLOCK_MONOTONIC now.
    explicit SuspendGap(std::chrono::nanoseconds gap) : gap_(gap) {}

    // True when the machine was suspended since the last reading (or the construction).
    bool resumedSince(std::chrono::nanoseconds gap);

private:
    std::chrono::nanoseconds gap_;
};

// Whether one datagram read from a NETLINK_ROUTE socket holds an address that came or went
// (RTM_NEWADDR, RTM_DELADDR). Messages cut short end the walk; other messages are skipped.
bool holdsAddressChange(std::span<const std::byte> datagram);

}  // namespace lecternix
