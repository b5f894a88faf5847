// Runs under its own Xvfb (see CMakeLists.txt): the XTest backend presses keys into a probe
// window that prints what it received.
#include "platform/xtest/xtest_keyboard.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Google Test before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "child_process.h"
#include "platform/keyboard/keyboard_factory.h"

namespace lecternix {
namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr milliseconds kLineTimeout(5000);

struct KeyCase {
    Key key;
    const char* keysymName;
};
constexpr std::array<KeyCase, 4> kKeys = {{
    {Key::RightArrow, "Right"},
    {Key::LeftArrow, "Left"},
    {Key::LetterB, "b"},
    {Key::Escape, "Escape"},
}};

// A key the tests press through their own connection to mark the end of a stretch of events.
constexpr const char* kSentinelName = "space";

struct ProbeEvent {
    std::string kind;  // "press" or "release"
    std::string keysym;
    unsigned state = 0;
};

std::optional<ProbeEvent> parseProbeLine(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    return ProbeEvent{line.substr(0, first), line.substr(first + 1, second - first - 1),
                      static_cast<unsigned>(std::stoul(line.substr(second + 1), nullptr, 16))};
}

bool isWatchedKeysym(const std::string& name) {
    if (name == kSentinelName) return true;
    for (const KeyCase& c : kKeys) {
        if (name == c.keysymName) return true;
    }
    return false;
}

// The test's own X connection, used to hold modifiers, change the keymap and read the state,
// the way a user's keyboard would.
class TestConnection {
public:
    TestConnection() : display_(XOpenDisplay(nullptr)) {}
    ~TestConnection() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    Display* display() const { return display_; }

    KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }

    void key(KeySym keysym, bool down) {
        XTestFakeKeyEvent(display_, keycode(keysym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }

    void tap(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }

    bool isDown(KeySym keysym) const {
        std::array<char, 32> down{};
        XQueryKeymap(display_, down.data());
        const KeyCode code = keycode(keysym);
        return (static_cast<unsigned char>(down[code / 8]) >> (code % 8)) & 1;
    }

    // Replaces the keymap with one of two layouts, US and Russian, so a second group exists.
    bool loadTwoLayoutKeymap() {
        std::string keycodes = "evdev";
        std::string types = "complete";
        std::string compat = "complete";
        std::string symbols = "pc+us+ru:2+inet(evdev)";
        XkbComponentNamesRec names{};
        names.keycodes = keycodes.data();
        names.types = types.data();
        names.compat = compat.data();
        names.symbols = symbols.data();
        XkbDescPtr keymap =
            XkbGetKeyboardByName(display_, XkbUseCoreKbd, &names, XkbGBN_AllComponentsMask,
                                 XkbGBN_AllComponentsMask, True);
        if (keymap == nullptr) return false;
        XkbFreeKeyboard(keymap, 0, True);
        XSync(display_, False);
        return true;
    }

    void lockGroup(unsigned group) {
        XkbLockGroup(display_, XkbUseCoreKbd, group);
        XSync(display_, False);
    }

    unsigned lockedModifiers() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

private:
    Display* display_;
};

class XTestKeyboardOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this test through with-xvfb.sh";
        ASSERT_NE(connection_.display(), nullptr);
        auto probe = ChildProcess::start({LECTERNIX_X11_PROBE});
        ASSERT_TRUE(probe.has_value());
        probe_.emplace(std::move(*probe));
        ASSERT_EQ(probe_->readLine(kLineTimeout), "ready");
    }

    // Events of the four keys and the sentinel, up to and including the release of `lastName`.
    std::vector<ProbeEvent> readWatchedUntilRelease(const std::string& lastName) {
        std::vector<ProbeEvent> events;
        while (auto line = probe_->readLine(kLineTimeout)) {
            const auto event = parseProbeLine(*line);
            if (!event.has_value()) {
                ADD_FAILURE() << "unexpected probe line: " << *line;
                continue;
            }
            if (!isWatchedKeysym(event->keysym)) continue;
            events.push_back(*event);
            if (event->kind == "release" && event->keysym == lastName) return events;
        }
        ADD_FAILURE() << "no release of " << lastName << " reached the probe";
        return events;
    }

    // Presses `key` through `keyboard` and checks it arrives once, plain, with nothing else.
    void expectPlainPress(XTestKeyboard& keyboard, const KeyCase& c) {
        SCOPED_TRACE(c.keysymName);
        ASSERT_EQ(keyboard.pressKey(c.key), PressOutcome::Sent);
        const std::vector<ProbeEvent> events = readWatchedUntilRelease(c.keysymName);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "press");
        EXPECT_EQ(events[0].keysym, c.keysymName);
        EXPECT_EQ(events[0].state, 0u);
        EXPECT_EQ(events[1].kind, "release");
        EXPECT_EQ(events[1].state, 0u);
    }

    // The sentinel, tapped through the test's connection, shows the modifier state the user has
    // now and that no stray key event came before it.
    unsigned sentinelState() {
        connection_.tap(XK_space);
        const std::vector<ProbeEvent> events = readWatchedUntilRelease(kSentinelName);
        EXPECT_EQ(events.size(), 2u) << "stray key events before the sentinel";
        return events.empty() ? ~0u : events.front().state;
    }

    TestConnection connection_;
    std::optional<ChildProcess> probe_;
};

TEST_F(XTestKeyboardOnXvfb, EachKeyArrivesPlainWhateverModifiersTheUserHasAndTheyAreRestored) {
    ASSERT_TRUE(connection_.loadTwoLayoutKeymap());
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isTrusted());

    struct Condition {
        const char* name;
        std::vector<KeySym> held;
        bool capsLock;
        unsigned group;      // the locked layout, 0 for the first
        unsigned userState;  // what the user's next key carries: their modifiers, back in place
    };
    const unsigned secondGroup = XkbBuildCoreState(0, 1);
    const std::vector<Condition> conditions = {
        {"no modifier", {}, false, 0, 0},
        {"Shift held", {XK_Shift_L}, false, 0, ShiftMask},
        {"Control and Alt held", {XK_Control_L, XK_Alt_L}, false, 0, ControlMask | Mod1Mask},
        {"Caps Lock on", {}, true, 0, LockMask},
        {"Shift held and Caps Lock on", {XK_Shift_L}, true, 0, ShiftMask | LockMask},
        {"second layout locked", {}, false, 1, secondGroup},
        {"second layout and Shift", {XK_Shift_L}, false, 1, secondGroup | ShiftMask},
    };
    for (const Condition& condition : conditions) {
        SCOPED_TRACE(condition.name);
        if (condition.capsLock) connection_.tap(XK_Caps_Lock);
        if (condition.group != 0) connection_.lockGroup(condition.group);
        for (KeySym modifier : condition.held) connection_.key(modifier, true);

        for (const KeyCase& c : kKeys) expectPlainPress(keyboard, c);

        for (KeySym modifier : condition.held) EXPECT_TRUE(connection_.isDown(modifier));
        EXPECT_EQ(connection_.lockedModifiers() & LockMask, condition.capsLock ? LockMask : 0u);
        EXPECT_EQ(sentinelState(), condition.userState);

        for (KeySym modifier : condition.held) connection_.key(modifier, false);
        if (condition.capsLock) connection_.tap(XK_Caps_Lock);
        if (condition.group != 0) connection_.lockGroup(0);
        EXPECT_EQ(sentinelState(), 0u);
    }
}

TEST_F(XTestKeyboardOnXvfb, KeyMissingFromTheCurrentKeymapIsSkippedUntilItIsBack) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isTrusted());
    ASSERT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::Sent);
    ASSERT_EQ(readWatchedUntilRelease("b").size(), 2u);

    Display* display = connection_.display();
    const KeyCode bCode = connection_.keycode(XK_b);
    ASSERT_NE(bCode, 0);
    int perKeycode = 0;
    KeySym* saved = XGetKeyboardMapping(display, bCode, 1, &perKeycode);
    ASSERT_NE(saved, nullptr);
    std::vector<KeySym> cleared(static_cast<size_t>(perKeycode), NoSymbol);
    XChangeKeyboardMapping(display, bCode, perKeycode, cleared.data(), 1);
    XSync(display, False);

    EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::KeyUnavailable);
    EXPECT_TRUE(keyboard.isTrusted());
    expectPlainPress(keyboard, kKeys[0]);

    XChangeKeyboardMapping(display, bCode, perKeycode, saved, 1);
    XSync(display, False);
    XFree(saved);
    expectPlainPress(keyboard, kKeys[2]);
    EXPECT_EQ(sentinelState(), 0u);
}

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_.has_value()) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(XTestKeyboardTrust, FalseWithoutDisplayAndTakesEffectOnRequestOnceOneIsThere) {
    std::optional<XTestKeyboard> keyboard;
    {
        ScopedEnvironment noDisplay("DISPLAY", nullptr);
        keyboard.emplace();
        EXPECT_FALSE(keyboard->isTrusted());
        EXPECT_EQ(keyboard->pressKey(Key::RightArrow), PressOutcome::CannotPress);
        keyboard->requestPermission();
        EXPECT_FALSE(keyboard->isTrusted());
    }
    keyboard->requestPermission();
    EXPECT_TRUE(keyboard->isTrusted());
    EXPECT_EQ(keyboard->pressKey(Key::Escape), PressOutcome::Sent);
}

TEST(XTestKeyboardTrust, LostServerMakesItUntrustedInsteadOfEndingTheProcess) {
    auto server = ChildProcess::start(
        {"Xvfb", "-displayfd", "@FD@", "-nolisten", "tcp", "-screen", "0", "320x200x24"}, 3);
    ASSERT_TRUE(server.has_value());
    const auto number = server->readLine(kLineTimeout);
    ASSERT_TRUE(number.has_value()) << "Xvfb did not start";

    XTestKeyboard keyboard(":" + *number);
    ASSERT_TRUE(keyboard.isTrusted());
    ASSERT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);

    server->stop();
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);
    EXPECT_FALSE(keyboard.isTrusted());
    keyboard.requestPermission();
    EXPECT_FALSE(keyboard.isTrusted());
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);
}

TEST(KeyboardFactoryOnXvfb, AutoPicksXTestOnAnX11DisplayAndSaysWhatItReachesUnderWayland) {
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    {
        ScopedEnvironment x11("XDG_SESSION_TYPE", "x11");
        auto service = createKeyboardService(KeyboardSetting::Auto);
        ASSERT_NE(service, nullptr);
        EXPECT_TRUE(service->isTrusted());
        EXPECT_EQ(service->limitation(), "");
    }
    {
        ScopedEnvironment forced("XDG_SESSION_TYPE", "wayland");
        auto service = createKeyboardService(KeyboardSetting::XTest);
        ASSERT_NE(service, nullptr);
        EXPECT_TRUE(service->isTrusted());
        EXPECT_NE(service->limitation().find("X11"), std::string::npos);
    }
    {
        ScopedEnvironment noDisplay("DISPLAY", nullptr);
        auto service = createKeyboardService(KeyboardSetting::XTest);
        ASSERT_NE(service, nullptr);
        EXPECT_FALSE(service->isTrusted());
        EXPECT_EQ(service->pressKey(Key::LetterB), PressOutcome::CannotPress);
    }
}

}  // namespace
}  // namespace lecternix
