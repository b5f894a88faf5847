#pragma once

#include <functional>
#include <memory>

#include "platform/main_thread.h"
#include "platform/path_watch.h"
#include "platform/path_watch/path_signals.h"

namespace lecternix {

// Watches this machine's addresses through a NETLINK_ROUTE socket joined to the IPv4 and IPv6
// address groups, read on the main loop as it becomes readable, and its suspends through the
// gap of CLOCK_BOOTTIME and CLOCK_MONOTONIC, read once a second while a handler is set. Needs no
// D-Bus. Without the socket (refused in a sandbox, say) only suspends are told.
//
// Threads: main thread only. `descriptors` and `timers` must outlive it.
class NetlinkPathWatch final : public PathWatch {
public:
    static constexpr std::chrono::milliseconds kClockLook{1000};

    NetlinkPathWatch(DescriptorWatcher& descriptors, TimerScheduler& timers);
    // Ends the watch and the timer, then closes the socket.
    ~NetlinkPathWatch() override;
    NetlinkPathWatch(const NetlinkPathWatch&) = delete;
    NetlinkPathWatch& operator=(const NetlinkPathWatch&) = delete;

    void setChangeHandler(std::function<void(PathChange change)> changed) override;

    // CLOCK_BOOTTIME less CLOCK_MONOTONIC now.
    static std::chrono::nanoseconds suspendGapNow();

private:
    // Reads every datagram waiting on the socket; tells one change when any held an address.
    void drain();
    void lookAtClocks();

    DescriptorWatcher& descriptors_;
    TimerScheduler& timers_;
    int socket_ = -1;
    std::unique_ptr<DescriptorWatch> watch_;
    std::unique_ptr<RepeatingTimer> clockTimer_;
    SuspendGap gap_;
    std::function<void(PathChange change)> changed_;
};

}  // namespace lecternix
