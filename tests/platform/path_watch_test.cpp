#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_watch/netlink_path_watch.h"
#include "platform/path_watch/path_signals.h"
#include "support/namespace_loopback.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// Each reading is compared with the one before it, not with the first gap. In the third case
// 10.499 s is 499 ms over 10 s and does not count, then 10.999 s is 500 ms over that and does.
// After a shrink to 9 s, 9.6 s counts as well.
TEST(SuspendGap, OnlyAGapGrownByHalfASecondOrMoreIsASuspend) {
    struct Case {
        const char* name;
        std::vector<std::chrono::nanoseconds> readings;  // after a first gap of 10 s
        std::vector<bool> resumed;
    };
    const Case cases[] = {
        {"clocks that keep together", {10s, 10s + 3ms, 10s + 3ms}, {false, false, false}},
        {"a suspend of two seconds", {12s, 12s}, {true, false}},
        {"just under and at the least", {10s + 499ms, 10s + 999ms}, {false, true}},
        {"small growths do not add up",
         {10s + 300ms, 10s + 600ms, 10s + 900ms},
         {false, false, false}},
        {"a gap that shrinks (no real clock does) is none", {9s, 9s + 600ms}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuspendGap gap(10s);
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            EXPECT_EQ(gap.resumedSince(c.readings[i]), c.resumed[i]) << "reading " << i;
        }
    }
}

// Netlink messages of `types` one after another, each a bare header padded to its alignment.
std::vector<std::byte> datagram(const std::vector<std::uint16_t>& types, std::uint32_t extra = 4) {
    std::vector<std::byte> bytes;
    for (const std::uint16_t type : types) {
        nlmsghdr header{};
        // The length covers header and payload but not the padding. With extra 3 a message states
        // 19 bytes and takes 20, so a reader has to round up to find the next header.
        header.nlmsg_len = static_cast<std::uint32_t>(sizeof header) + extra;
        header.nlmsg_type = type;
        const std::size_t at = bytes.size();
        bytes.resize(at + NLMSG_ALIGN(header.nlmsg_len));
        std::memcpy(bytes.data() + at, &header, sizeof header);
    }
    return bytes;
}

TEST(AddressChange, IsFoundAmongTheMessagesOfADatagram) {
    EXPECT_TRUE(holdsAddressChange(datagram({RTM_NEWADDR})));
    EXPECT_TRUE(holdsAddressChange(datagram({RTM_DELADDR})));
    EXPECT_TRUE(holdsAddressChange(datagram({RTM_NEWLINK, RTM_NEWROUTE, RTM_DELADDR}, 3)));
    EXPECT_FALSE(holdsAddressChange(datagram({RTM_NEWLINK, RTM_NEWROUTE})));
    EXPECT_FALSE(holdsAddressChange({}));

    // Cut short or lying about its length: the walk ends without reading past the datagram.
    std::vector<std::byte> cut = datagram({RTM_NEWLINK, RTM_NEWADDR});
    // Two messages of 20 bytes become 36 bytes in all: the second still states 20 but only its
    // 16-byte header is left, so its address type must not count.
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(holdsAddressChange(cut));
    std::vector<std::byte> zeroLength = datagram({RTM_NEWADDR});
    const std::uint32_t zero = 0;
    // nlmsg_len is the first field of the header, so this overwrites the length alone. A walk that
    // trusted a length of zero would never move on.
    std::memcpy(zeroLength.data(), &zero, sizeof zero);
    EXPECT_FALSE(holdsAddressChange(zeroLength));
    std::vector<std::byte> tooLong = datagram({RTM_NEWADDR});
    const std::uint32_t huge = 1U << 20;
    std::memcpy(tooLong.data(), &huge, sizeof huge);
    EXPECT_FALSE(holdsAddressChange(tooLong));
}

// Keeps the one descriptor watched, so the test can wait for it and run its callback.
class RecordingDescriptors : public DescriptorWatcher {
public:
    std::unique_ptr<DescriptorWatch> watchReadable(int fd,
                                                   std::function<void()> readable) override {
        this->fd = fd;
        callback = std::move(readable);
        ++watches;
        return std::make_unique<Watch>(*this);
    }
    int fd = -1;
    int watches = 0;
    std::function<void()> callback;

private:
    class Watch : public DescriptorWatch {
    public:
        explicit Watch(RecordingDescriptors& owner) : owner_(owner) {}
        // Giving up the watch resets the owner, which lets a test see it as fd -1. The recorder
        // must therefore outlive its watches and hold one at a time.
        ~Watch() override {
            owner_.fd = -1;
            owner_.callback = nullptr;
        }

    private:
        RecordingDescriptors& owner_;
    };
};

// Keeps the timers scheduled; `tick` runs the live ones of one interval.
class RecordingTimers : public TimerScheduler {
public:
    std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override {
        // The list and the handle share the entry, so after the handle is gone tick still finds
        // it, marked not live, and passes over it.
        auto entry = std::make_shared<Entry>(Entry{interval, std::move(tick), true});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }
    int tick(std::chrono::milliseconds interval) {
        int ticked = 0;
        for (const auto& entry : entries_) {
            if (!entry->live || entry->interval != interval) continue;
            entry->tick();
            ++ticked;
        }
        return ticked;
    }

private:
    struct Entry {
        std::chrono::milliseconds interval;
        std::function<void()> tick;
        bool live;
    };
    class Handle : public RepeatingTimer {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { invalidate(); }
        void invalidate() override { entry_->live = false; }

    private:
        std::shared_ptr<Entry> entry_;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
};

// In a network namespace of its own (this test process's), the addresses that come with the
// loopback brought up are told once the socket is read; no handler, no watch.
TEST(NetlinkPathWatch, TellsTheAddressesOfANewInterfaceAndNoSuspend) {
    // A socket belongs to the namespace it was opened in, so this has to come before the watch is
    // made. Where the system does not permit a new namespace, the test is skipped.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
    RecordingDescriptors descriptors;
    RecordingTimers timers;
    NetlinkPathWatch watch(descriptors, timers);
    EXPECT_EQ(descriptors.watches, 0) << "nothing is watched before a handler is set";

    std::vector<PathChange> told;
    watch.setChangeHandler([&told](PathChange change) { told.push_back(change); });
    ASSERT_GE(descriptors.fd, 0);
    EXPECT_EQ(timers.tick(NetlinkPathWatch::kClockLook), 1);
    EXPECT_TRUE(told.empty()) << "the clocks kept together";

    ASSERT_TRUE(testing::bringLoopbackUp());
    pollfd ready{descriptors.fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    descriptors.callback();
    // Compared as a whole list, so a second report from the same callback, or one of a suspend,
    // would fail here.
    EXPECT_EQ(told, std::vector<PathChange>{PathChange::AddressesChanged});

    // An empty handler ends the watch and the clock looks.
    watch.setChangeHandler(nullptr);
    EXPECT_EQ(descriptors.fd, -1);
    EXPECT_EQ(timers.tick(NetlinkPathWatch::kClockLook), 0);
}

}  // namespace
}  // namespace lecternix
