/*
 * Decides, without touching sockets or clocks, whether a reading or a datagram means a path
 * change.
 */
#include "platform/path_watch/path_signals.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace lecternix {

bool SuspendGap::resumedSince(std::chrono::nanoseconds gap) {
    const bool resumed = gap - gap_ >= kLeast;
    // The base moves on every reading, so one suspend counts once: gaps of 0, 700 and 700 ms give
    // true, then false.
    gap_ = gap;
    return resumed;
}

bool holdsAddressChange(std::span<const std::byte> datagram) {
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) {
            return false;
        }
        if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) return true;
        const std::size_t aligned = NLMSG_ALIGN(header.nlmsg_len);
        // A last message may lack padding: 21 bytes align to 24, and stepping past the end would
        // wrap the unsigned subtraction.
        if (aligned > datagram.size() - offset) return false;
        offset += aligned;
    }
    return false;
}

}  // namespace lecternix
