// Where /dev/uinput is writable, the virtual keyboard is created and its presses are read back
// from its own device node. Elsewhere the device tests are skipped and the program ends with
// kSkipped, which CTest reports as skipped, after the checks that need no device have passed.
#include "platform/uinput/uinput_keyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keyboard/key_table.h"
#include "platform/uinput/uinput_devices.h"

namespace lecternix {
namespace {

constexpr int kSkipped = 77;
constexpr const char* kUInputPath = "/dev/uinput";

// Why the device tests cannot run here, or empty when they can.
std::string uinputUnavailableReason() {
    if (access(kUInputPath, W_OK) == 0) return {};
    return std::string(kUInputPath) + " is not writable here (" + std::strerror(errno) + ")";
}

// What the devices write, checked without a device.
TEST(UInputEvents, MotionIsEachMovedAxisThenOneReportAndAPressIsDownReportUpReport) {
    struct Case {
        const char* what;
        int dx;
        int dy;
        std::vector<InputEvent> events;
    };
    const std::vector<Case> cases = {
        {"no motion writes nothing", 0, 0, {}},
        {"right only", 5, 0, {{EV_REL, REL_X, 5}, {EV_SYN, SYN_REPORT, 0}}},
        {"up only", 0, -3, {{EV_REL, REL_Y, -3}, {EV_SYN, SYN_REPORT, 0}}},
        {"both axes in one report",
         -7,
         9,
         {{EV_REL, REL_X, -7}, {EV_REL, REL_Y, 9}, {EV_SYN, SYN_REPORT, 0}}},
        {"the int range's ends pass unchanged",
         std::numeric_limits<int>::min(),
         std::numeric_limits<int>::max(),
         {{EV_REL, REL_X, std::numeric_limits<int>::min()},
          {EV_REL, REL_Y, std::numeric_limits<int>::max()},
          {EV_SYN, SYN_REPORT, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pointerMotionEvents(c.dx, c.dy), c.events);
    }
    EXPECT_EQ(keyPressEvents(KEY_RIGHT), (std::vector<InputEvent>{{EV_KEY, KEY_RIGHT, 1},
                                                                  {EV_SYN, SYN_REPORT, 0},
                                                                  {EV_KEY, KEY_RIGHT, 0},
                                                                  {EV_SYN, SYN_REPORT, 0}}));
}

bool declares(const DeviceDeclaration& device, unsigned type, unsigned code) {
    return std::find(device.codes.begin(), device.codes.end(), EventCode{type, code}) !=
           device.codes.end();
}

// udev marks a device a mouse (ID_INPUT_MOUSE, which the desktop's input stack goes by) when it
// has relative X and Y and the left button; the keyboard must not look like one, nor the pointer
// like a keyboard.
TEST(UInputDevices, ThePointerDeclaresWhatMakesAMouseAndTheKeyboardOnlyItsKeys) {
    const DeviceDeclaration pointer = pointerDeclaration();
    const DeviceDeclaration keyboard = keyboardDeclaration();
    EXPECT_TRUE(declares(pointer, EV_REL, REL_X));
    EXPECT_TRUE(declares(pointer, EV_REL, REL_Y));
    EXPECT_TRUE(declares(pointer, EV_KEY, BTN_LEFT));
    for (const KeyCodes& row : kKeyTable) {
        SCOPED_TRACE(libevdev_event_code_get_name(EV_KEY, row.evdevCode));
        EXPECT_TRUE(declares(keyboard, EV_KEY, row.evdevCode));
        EXPECT_FALSE(declares(pointer, EV_KEY, row.evdevCode));
    }
    for (const EventCode& code : keyboard.codes) {
        EXPECT_EQ(code.type, static_cast<unsigned>(EV_KEY));
        EXPECT_LT(code.code, static_cast<unsigned>(BTN_MISC)) << "a button on the keyboard";
    }
    for (const EventCode& code : pointer.codes) {
        EXPECT_TRUE(code.type == EV_REL ||
                    (code.type == EV_KEY && code.code >= BTN_MOUSE && code.code < BTN_JOYSTICK))
            << libevdev_event_code_get_name(code.type, code.code);
    }
    EXPECT_NE(pointer.name, keyboard.name);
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
        EXPECT_FALSE(keyboard.canMovePointer());
        EXPECT_EQ(keyboard.movePointer(4, 2), PressOutcome::CannotPress);
        EXPECT_EQ(keyboard.pointerNode(), "");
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
    // The pointer is made with the keyboard.
    EXPECT_EQ(keyboard.canMovePointer(), keyboard.isTrusted());
    if (!keyboard.isTrusted()) {
        EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::CannotPress);
        EXPECT_EQ(keyboard.movePointer(1, 0), PressOutcome::CannotPress);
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

// The pointer is a device of its own, read back from its node: it declares a mouse's codes,
// each motion comes as its axes and one report, and a key press shows on the keyboard alone.
TEST(UInputKeyboard, MotionIsReadBackFromThePointerDeviceAndKeysStayOnTheKeyboard) {
    const std::string reason = uinputUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    UInputKeyboard keyboard(kUInputPath);
    ASSERT_TRUE(keyboard.canMovePointer());
    const std::string node = keyboard.pointerNode();
    ASSERT_FALSE(node.empty());
    ASSERT_NE(node, keyboard.deviceNode());
    GrabbedNode pointer(node);
    if (!pointer.ready()) GTEST_SKIP() << node << " cannot be opened and grabbed for reading";
    GrabbedNode keys(keyboard.deviceNode());
    if (!keys.ready()) GTEST_SKIP() << keyboard.deviceNode() << " cannot be grabbed";
    EXPECT_TRUE(libevdev_has_event_code(pointer.device(), EV_REL, REL_X));
    EXPECT_TRUE(libevdev_has_event_code(pointer.device(), EV_REL, REL_Y));
    EXPECT_TRUE(libevdev_has_event_code(pointer.device(), EV_KEY, BTN_LEFT));
    EXPECT_FALSE(libevdev_has_event_code(keys.device(), EV_REL, REL_X));

    const std::vector<std::pair<int, int>> motions = {{12, 0}, {0, -4}, {-30, 25}, {0, 0}, {1, 1}};
    int total = 0;
    for (const auto& [dx, dy] : motions) {
        ASSERT_EQ(keyboard.movePointer(dx, dy), PressOutcome::Sent);
        total += static_cast<int>(pointerMotionEvents(dx, dy).size());
    }
    ASSERT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);
    std::vector<InputEvent> arrived;
    for (const input_event& event : pointer.read(static_cast<size_t>(total))) {
        arrived.push_back({event.type, event.code, event.value});
    }
    std::vector<InputEvent> expected;
    for (const auto& [dx, dy] : motions) {
        const std::vector<InputEvent> events = pointerMotionEvents(dx, dy);
        expected.insert(expected.end(), events.begin(), events.end());
    }
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(keys.read(4).size(), 4u);
    // Nothing more on the pointer: no button, no stray key.
    EXPECT_TRUE(pointer.read(1).empty());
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
