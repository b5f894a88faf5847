// Where /dev/uinput is writable, the virtual keyboard is created and its presses are read back
// from its own device node. Elsewhere the device tests are skipped and the program ends with
// kSkipped, which CTest reports as skipped, after the checks that need no device have passed.
#include "platform/uinput/uinput_keyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keyboard/key_table.h"

namespace lecternix {
namespace {

constexpr int kSkipped = 77;
constexpr const char* kUInputPath = "/dev/uinput";

// Why the device tests cannot run here, or empty when they can.
std::string uinputUnavailableReason() {
    if (access(kUInputPath, W_OK) == 0) return {};
    return std::string(kUInputPath) + " is not writable here (" + std::strerror(errno) + ")";
}

TEST(UInputKeyboard, UntrustedWhenTheDeviceCannotBeCreated) {
    struct Case {
        std::string path;
        const char* why;
        const char* tip;  // what the banner's tip must say is missing
    };
    // A file the test may read but not write, unless it runs as root.
    const std::string readOnly = ::testing::TempDir() + "lecternix-uinput-read-only";
    std::fclose(std::fopen(readOnly.c_str(), "w"));
    chmod(readOnly.c_str(), 0444);
    std::vector<Case> cases = {
        {"/nonexistent/uinput", "no such device file", "modprobe uinput"},
        {"/dev/null", "opens for writing but is no uinput device", "not a uinput device"},
    };
    if (geteuid() != 0) cases.push_back({readOnly, "not writable", "udev rule"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        UInputKeyboard keyboard(c.path);
        EXPECT_FALSE(keyboard.isTrusted());
        EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);
        EXPECT_EQ(keyboard.deviceNode(), "");
        // The banner's tip names the device and what is missing, and names no button (the
        // headless receiver prints it too).
        const std::string tip = keyboard.limitation();
        EXPECT_NE(tip.find(c.path), std::string::npos) << tip;
        EXPECT_NE(tip.find(c.tip), std::string::npos) << tip;
        EXPECT_EQ(tip.find("Grant Permission"), std::string::npos) << tip;
        keyboard.requestPermission();
        EXPECT_FALSE(keyboard.isTrusted());
    }
    std::remove(readOnly.c_str());
}

TEST(UInputKeyboard, TrustMatchesWhetherTheSystemDeviceIsWritable) {
    UInputKeyboard keyboard(kUInputPath);
    EXPECT_EQ(keyboard.isTrusted(), uinputUnavailableReason().empty());
    // The tip is there only while access is missing.
    EXPECT_EQ(keyboard.limitation().empty(), keyboard.isTrusted());
    if (!keyboard.isTrusted()) {
        EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::CannotPress);
    }
}

// Opens the virtual keyboard's node for reading and grabs it, so that the test's presses go to
// the test alone and never into the desktop session running it.
class GrabbedNode {
public:
    explicit GrabbedNode(const std::string& node) {
        // The node appears once udev has handled the new device.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((fd_ = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd_ >= 0 && libevdev_new_from_fd(fd_, &device_) == 0) {
            grabbed_ = libevdev_grab(device_, LIBEVDEV_GRAB) == 0;
        }
    }
    ~GrabbedNode() {
        if (device_ != nullptr) libevdev_free(device_);
        if (fd_ >= 0) close(fd_);
    }
    GrabbedNode(const GrabbedNode&) = delete;
    GrabbedNode& operator=(const GrabbedNode&) = delete;

    bool ready() const { return grabbed_; }
    libevdev* device() const { return device_; }

    // The next `count` events, or fewer when none comes for 2 s.
    std::vector<input_event> read(size_t count) {
        std::vector<input_event> events;
        while (events.size() < count) {
            input_event event{};
            const int rc = libevdev_next_event(device_, LIBEVDEV_READ_FLAG_NORMAL, &event);
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                events.push_back(event);
            } else if (rc == -EAGAIN) {
                pollfd readable{fd_, POLLIN, 0};
                if (poll(&readable, 1, 2000) <= 0) break;
            } else {
                break;
            }
        }
        return events;
    }

private:
    int fd_ = -1;
    libevdev* device_ = nullptr;
    bool grabbed_ = false;
};

TEST(UInputKeyboard, EachKeyIsReadBackFromTheCreatedDeviceAsDownSyncUpSync) {
    const std::string reason = uinputUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    UInputKeyboard keyboard(kUInputPath);
    ASSERT_TRUE(keyboard.isTrusted());
    const std::string node = keyboard.deviceNode();
    ASSERT_FALSE(node.empty());
    GrabbedNode reader(node);
    if (!reader.ready()) GTEST_SKIP() << node << " cannot be opened and grabbed for reading";
    for (const KeyCodes& row : kKeyTable) {
        EXPECT_TRUE(libevdev_has_event_code(reader.device(), EV_KEY, row.evdevCode));
    }

    for (const KeyCodes& row : kKeyTable) {
        SCOPED_TRACE(libevdev_event_code_get_name(EV_KEY, row.evdevCode));
        ASSERT_EQ(keyboard.pressKey(row.key), PressOutcome::Sent);
        const std::vector<input_event> events = reader.read(4);
        ASSERT_EQ(events.size(), 4u);
        const int expected[4][3] = {{EV_KEY, row.evdevCode, 1},
                                    {EV_SYN, SYN_REPORT, 0},
                                    {EV_KEY, row.evdevCode, 0},
                                    {EV_SYN, SYN_REPORT, 0}};
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, expected[i][0]) << "event " << i;
            EXPECT_EQ(events[i].code, expected[i][1]) << "event " << i;
            EXPECT_EQ(events[i].value, expected[i][2]) << "event " << i;
        }
    }
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (failed != 0) return failed;
    const std::string reason = lecternix::uinputUnavailableReason();
    if (!reason.empty()) {
        std::printf("Skipped: %s; the virtual keyboard could not be tried.\n", reason.c_str());
        return lecternix::kSkipped;
    }
    return 0;
}
