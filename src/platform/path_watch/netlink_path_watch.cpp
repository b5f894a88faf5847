/*
 * Reports path changes from two independent sources: netlink datagrams, drained when the main loop
 * finds the socket readable, and a clock gap compared on a repeating timer. Setting a handler
 * starts whichever source is not running, and an empty one stops both. The socket outlives that
 * stop and is used again by the next handler, until the destructor closes it.
 */
#include "platform/path_watch/netlink_path_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

namespace lecternix {

namespace {

std::chrono::nanoseconds clockNow(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A non-blocking NETLINK_ROUTE socket in the address groups; -1 when it cannot be had.
int openAddressSocket() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::chrono::nanoseconds NetlinkPathWatch::suspendGapNow() {
    return clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC);
}

NetlinkPathWatch::NetlinkPathWatch(DescriptorWatcher& descriptors, TimerScheduler& timers)
    : descriptors_(descriptors), timers_(timers), gap_(suspendGapNow()) {}

NetlinkPathWatch::~NetlinkPathWatch() {
    // The watcher requires its descriptor to stay open while watched, so the watch has to go
    // before the close.
    watch_.reset();
    clockTimer_.reset();
    if (socket_ >= 0) close(socket_);
}

void NetlinkPathWatch::setChangeHandler(std::function<void(PathChange change)> changed) {
    changed_ = std::move(changed);
    if (!changed_) {
        watch_.reset();
        clockTimer_.reset();
        return;
    }
    if (!watch_) {
        // A failed open leaves -1 here, so the next call that sets a handler tries again.
        if (socket_ < 0) socket_ = openAddressSocket();
        if (socket_ >= 0) watch_ = descriptors_.watchReadable(socket_, [this] { drain(); });
    }
    if (!clockTimer_) {
        // Measured afresh, or a suspend that passed while no timer ran would be told at the first
        // tick.
        gap_ = SuspendGap(suspendGapNow());
        clockTimer_ = timers_.scheduleRepeating(kClockLook, [this] { lookAtClocks(); });
    }
}

void NetlinkPathWatch::drain() {
    // Bursts (an address with its routes, both families at once) come as several datagrams.
    std::array<std::byte, 8192> buffer{};
    bool changed = false;
    for (;;) {
        const ssize_t got = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // Messages lost to a full socket buffer may have been address changes.
        if (got < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        // An emptied queue ends the loop with EAGAIN, as does any error other than the overflow
        // above.
        if (got <= 0) break;
        // After the first hit the remaining datagrams are still read, to empty the socket, but no
        // longer parsed.
        changed =
            changed || holdsAddressChange(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (changed && changed_) changed_(PathChange::AddressesChanged);
}

void NetlinkPathWatch::lookAtClocks() {
    if (gap_.resumedSince(suspendGapNow()) && changed_) changed_(PathChange::Resumed);
}

}  // namespace lecternix
