// Runs under its own Xvfb (see CMakeLists.txt): the XTest backend presses keys into a probe
// window that prints what it received.
#include "platform/xtest/xtest_keyboard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Google Test before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "platform/keyboard/keyboard_factory.h"
#include "support/child_process.h"

namespace lecternix {
namespace {

using std::chrono::milliseconds;
using test_support::ChildProcess;

constexpr milliseconds kLineTimeout(5000);
// Shift, Lock, Control and Mod1..Mod5 in a key event's state; the bits above carry the group.
constexpr unsigned kModifierBits = 0xff;

struct KeyCase {
    Key key;
    const char* keysymName;
};
// Every key of both key profiles; X names Page Down and Page Up "Next" and "Prior".
constexpr std::array<KeyCase, 6> kKeys = {{
    {Key::RightArrow, "Right"},
    {Key::LeftArrow, "Left"},
    {Key::LetterB, "b"},
    {Key::Escape, "Escape"},
    {Key::PageDown, "Next"},
    {Key::PageUp, "Prior"},
}};

// A key the tests press through their own connection to mark the end of a stretch of events.
constexpr const char* kSentinelName = "space";
// The probe window's name (tests/support/x11_probe.cpp).
constexpr const char* kProbeTitle = "lecternix key probe";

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

    // The keysym an application takes from a key event the probe reported: the probe names the
    // first keysym of the event's keycode, so the keycode is found again and read in the group
    // the event carries. A name no keycode has now (a spare keycode bound for the press and
    // unbound since) is that keycode's keysym at the time.
    std::string arrivedKeysym(const ProbeEvent& event) const {
        const KeySym named = XStringToKeysym(event.keysym.c_str());
        const KeyCode code = named == NoSymbol ? 0 : keycode(named);
        if (code == 0) return event.keysym;
        unsigned modsUsed = 0;
        KeySym produced = NoSymbol;
        const unsigned groupOnly = XkbBuildCoreState(0, XkbGroupForCoreState(event.state));
        if (!XkbLookupKeySym(display_, code, groupOnly, &modsUsed, &produced)) return "?";
        const char* name = XKeysymToString(produced);
        return name != nullptr ? name : "?";
    }

    // Every keycode's keysyms, as the server has them now.
    std::vector<KeySym> keyboardMapping() const {
        int first = 0;
        int last = 0;
        XDisplayKeycodes(display_, &first, &last);
        int perKeycode = 0;
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(first), last - first + 1,
                                           &perKeycode);
        if (syms == nullptr) return {};
        std::vector<KeySym> mapping(syms,
                                    syms + static_cast<size_t>((last - first + 1) * perKeycode));
        XFree(syms);
        return mapping;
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

    unsigned lockedModifiers() const { return state().locked_mods; }

    struct Pointer {
        int x = 0;
        int y = 0;
        unsigned buttons = 0;  // the buttons held, as Button1Mask..Button5Mask
    };
    Pointer pointer() const {
        Window root = 0;
        Window child = 0;
        Pointer at;
        int windowX = 0;
        int windowY = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &at.x, &at.y, &windowX,
                      &windowY, &mask);
        at.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
        return at;
    }

    void warpPointer(int x, int y) {
        XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    int screenWidth() const { return DisplayWidth(display_, DefaultScreen(display_)); }
    int screenHeight() const { return DisplayHeight(display_, DefaultScreen(display_)); }

    XkbStateRec state() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state;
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

    // Events up to the release of the first key that is not a modifier, whichever keysym it
    // names; the releases and presses of modifier keys around a press are left out.
    std::vector<ProbeEvent> readOnePress() {
        std::vector<ProbeEvent> events;
        while (auto line = probe_->readLine(kLineTimeout)) {
            const auto event = parseProbeLine(*line);
            if (!event.has_value()) {
                ADD_FAILURE() << "unexpected probe line: " << *line;
                continue;
            }
            if (IsModifierKey(XStringToKeysym(event->keysym.c_str()))) continue;
            events.push_back(*event);
            if (event->kind == "release") return events;
        }
        ADD_FAILURE() << "no key release reached the probe";
        return events;
    }

    // Presses `key` through `keyboard` and checks it arrives once as its own keysym, with no
    // modifier in effect (in whatever layout group has that keysym) and nothing else.
    void expectPlainPress(XTestKeyboard& keyboard, const KeyCase& c) {
        SCOPED_TRACE(c.keysymName);
        ASSERT_EQ(keyboard.pressKey(c.key), PressOutcome::Sent);
        const std::vector<ProbeEvent> events = readOnePress();
        ASSERT_EQ(events.size(), 2u);
        for (const ProbeEvent& event : events) {
            EXPECT_EQ(connection_.arrivedKeysym(event), c.keysymName) << event.keysym;
            EXPECT_EQ(event.state & kModifierBits, 0u);
        }
        EXPECT_EQ(events[0].kind, "press");
        EXPECT_EQ(events[1].kind, "release");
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

TEST_F(XTestKeyboardOnXvfb, KeyMissingFromTheKeymapIsTypedThroughASpareKeycodeUnboundAtTheEnd) {
    std::optional<XTestKeyboard> keyboard(std::in_place);
    ASSERT_TRUE(keyboard->isTrusted());
    expectPlainPress(*keyboard, kKeys[2]);

    Display* display = connection_.display();
    const KeyCode bCode = connection_.keycode(XK_b);
    ASSERT_NE(bCode, 0);
    int perKeycode = 0;
    KeySym* saved = XGetKeyboardMapping(display, bCode, 1, &perKeycode);
    ASSERT_NE(saved, nullptr);
    std::vector<KeySym> cleared(static_cast<size_t>(perKeycode), NoSymbol);
    XChangeKeyboardMapping(display, bCode, perKeycode, cleared.data(), 1);
    XSync(display, False);
    const std::vector<KeySym> withoutB = connection_.keyboardMapping();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const KeyCase& c : kKeys) expectPlainPress(*keyboard, c);
    }
    EXPECT_EQ(sentinelState(), 0u);
    keyboard.reset();
    EXPECT_EQ(connection_.keyboardMapping(), withoutB) << "the spare keycode stayed bound";

    XChangeKeyboardMapping(display, bCode, perKeycode, saved, 1);
    XSync(display, False);
    XFree(saved);
    keyboard.emplace();
    expectPlainPress(*keyboard, kKeys[2]);
}

TEST_F(XTestKeyboardOnXvfb, KeysPressedTogetherArriveInOrderEachWithItsOwnOutcome) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.isTrusted());
    const std::vector<Key> keys = {Key::RightArrow, Key::LetterB,    Key::LeftArrow,
                                   Key::Escape,     Key::RightArrow, Key::RightArrow};
    const std::vector<PressOutcome> outcomes = keyboard.pressKeys(keys);
    EXPECT_EQ(outcomes, std::vector<PressOutcome>(keys.size(), PressOutcome::Sent));
    std::vector<std::string> arrived;
    for (size_t i = 0; i < keys.size(); ++i) {
        for (const ProbeEvent& event : readOnePress()) {
            arrived.push_back(event.kind + " " + connection_.arrivedKeysym(event));
        }
    }
    const std::vector<std::string> expected = {"press Right",   "release Right",  "press b",
                                               "release b",     "press Left",     "release Left",
                                               "press Escape",  "release Escape", "press Right",
                                               "release Right", "press Right",    "release Right"};
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(sentinelState(), 0u);

    // With b gone from the keymap and no keycode left spare, b alone cannot be pressed; the
    // presses around it still go out and say so.
    Display* display = connection_.display();
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    const int count = last - first + 1;
    int perKeycode = 0;
    KeySym* saved = XGetKeyboardMapping(display, static_cast<KeyCode>(first), count, &perKeycode);
    ASSERT_NE(saved, nullptr);
    std::vector<KeySym> full(saved, saved + static_cast<size_t>(count * perKeycode));
    for (int code = 0; code < count; ++code) {
        KeySym* syms = full.data() + static_cast<ptrdiff_t>(code * perKeycode);
        const bool unbound = std::all_of(syms, syms + perKeycode, [](KeySym s) { return s == 0; });
        if (unbound || std::find(syms, syms + perKeycode, XK_b) != syms + perKeycode) {
            std::fill(syms, syms + perKeycode, NoSymbol);
            syms[0] = XK_F20;
        }
    }
    XChangeKeyboardMapping(display, first, perKeycode, full.data(), count);
    XSync(display, False);

    EXPECT_EQ(keyboard.pressKeys(std::vector<Key>{Key::RightArrow, Key::LetterB, Key::LeftArrow}),
              (std::vector<PressOutcome>{PressOutcome::Sent, PressOutcome::KeyUnavailable,
                                         PressOutcome::Sent}));
    EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::KeyUnavailable);
    std::vector<std::string> around;
    for (int i = 0; i < 2; ++i) {
        for (const ProbeEvent& event : readOnePress())
            around.push_back(event.kind + " " + event.keysym);
    }
    EXPECT_EQ(around, (std::vector<std::string>{"press Right", "release Right", "press Left",
                                                "release Left"}));

    XChangeKeyboardMapping(display, first, perKeycode, saved, count);
    XSync(display, False);
    XFree(saved);
    EXPECT_EQ(sentinelState(), 0u);
}

// LAN workers press where their commands arrive while the main thread presses and re-checks
// access: each press still reaches the probe whole, its key down right before its key up.
// Each worker also asks the focused window along with its keys, on the same connection.
TEST_F(XTestKeyboardOnXvfb, PressesFromSeveralThreadsAtOnceEachArriveWhole) {
    XTestKeyboard keyboard({}, {}, true);
    ASSERT_TRUE(keyboard.isTrusted());
    constexpr int kThreads = 3;
    constexpr int kPressesPerThread = 20;
    std::atomic<int> notSent{0};
    std::atomic<int> misnamed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kPressesPerThread; ++i) {
                const KeyboardService::PressesAndWindow pressed =
                    keyboard.pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow}, true);
                if (pressed.outcomes != std::vector<PressOutcome>{PressOutcome::Sent}) ++notSent;
                if (!pressed.windowAsked || pressed.window != kProbeTitle) ++misnamed;
            }
        });
    }
    for (int i = 0; i < kPressesPerThread; ++i) {
        keyboard.requestPermission();
        if (keyboard.pressKey(Key::LeftArrow) != PressOutcome::Sent) ++notSent;
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(notSent.load(), 0);
    EXPECT_EQ(misnamed.load(), 0);

    int rights = 0;
    int lefts = 0;
    for (int i = 0; i < (kThreads + 1) * kPressesPerThread; ++i) {
        const std::vector<ProbeEvent> events = readOnePress();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, "press");
        EXPECT_EQ(events[1].kind, "release");
        const std::string name = connection_.arrivedKeysym(events[0]);
        EXPECT_EQ(connection_.arrivedKeysym(events[1]), name);
        (name == "Right" ? rights : lefts) += 1;
    }
    EXPECT_EQ(rights, kThreads * kPressesPerThread);
    EXPECT_EQ(lefts, kPressesPerThread);
    EXPECT_EQ(sentinelState(), 0u);
}

// Each case starts with the pointer in the middle of the screen; the motions go through
// movePointer in order, `times` each, and the pointer must end where the sum of them puts it,
// held at the screen's edges as a mouse is, with no button down.
TEST_F(XTestKeyboardOnXvfb, PointerMovesByTheSumOfItsMotionsAndStopsAtTheScreenEdges) {
    XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.canMovePointer());
    const int width = connection_.screenWidth();
    const int height = connection_.screenHeight();
    const int midX = width / 2;
    const int midY = height / 2;
    struct Motion {
        int dx;
        int dy;
        int times = 1;
    };
    struct Case {
        const char* what;
        std::vector<Motion> motions;
        int x;
        int y;
    };
    const std::vector<Case> cases = {
        {"right and down", {{30, 20}}, midX + 30, midY + 20},
        {"left and up", {{-100, -7}}, midX - 100, midY - 7},
        {"one axis at a time, back and forth",
         {{25, 0}, {0, -40}, {-10, 0}, {0, 15}},
         midX + 15,
         midY - 25},
        {"no motion", {{0, 0, 3}}, midX, midY},
        {"a batch of many small moves", {{1, -1, 400}, {-1, 0, 150}}, midX + 250, midY - 400},
        {"far beyond the corner", {{100000, -100000}}, width - 1, 0},
        {"the int range's ends",
         {{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}},
         0,
         height - 1},
        // The motion cut off at the edge is not owed: the way back starts at the edge.
        {"into the edge and back", {{5000, 0}, {-100, 0}}, width - 101, midY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connection_.warpPointer(midX, midY);
        int notSent = 0;
        for (const Motion& motion : c.motions) {
            for (int i = 0; i < motion.times; ++i) {
                if (keyboard.movePointer(motion.dx, motion.dy) != PressOutcome::Sent) ++notSent;
            }
        }
        EXPECT_EQ(notSent, 0);
        // Sent means the server has taken the motion: the pointer is there at once.
        const TestConnection::Pointer at = connection_.pointer();
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
        EXPECT_EQ(at.buttons, 0u);
    }
}

// The main thread moves the pointer on the connection the workers press keys on: every motion
// and every key goes out whole, and the pointer ends at the motions' sum.
TEST_F(XTestKeyboardOnXvfb, PointerMovesWhileWorkersPressKeysOnTheSameConnection) {
    XTestKeyboard keyboard({}, {}, true);
    ASSERT_TRUE(keyboard.canMovePointer());
    connection_.warpPointer(300, 300);
    constexpr int kThreads = 2;
    constexpr int kPressesPerThread = 30;
    constexpr int kMotions = 300;
    std::atomic<int> notSent{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kPressesPerThread; ++i) {
                const KeyboardService::PressesAndWindow pressed =
                    keyboard.pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow}, true);
                if (pressed.outcomes != std::vector<PressOutcome>{PressOutcome::Sent}) ++notSent;
            }
        });
    }
    for (int i = 0; i < kMotions; ++i) {
        if (keyboard.movePointer(2, i % 2 == 0 ? 1 : -1) != PressOutcome::Sent) ++notSent;
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(notSent.load(), 0);
    const TestConnection::Pointer at = connection_.pointer();
    EXPECT_EQ(at.x, 300 + 2 * kMotions);
    EXPECT_EQ(at.y, 300);
    for (int i = 0; i < kThreads * kPressesPerThread; ++i) {
        const std::vector<ProbeEvent> events = readOnePress();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(connection_.arrivedKeysym(events[0]), "Right");
        EXPECT_EQ(connection_.arrivedKeysym(events[1]), "Right");
    }
    EXPECT_EQ(sentinelState(), 0u);
}

// The desktop's own layout tool, as a user switches layouts.
bool setLayouts(const std::string& layouts) {
    return std::system(("setxkbmap -layout " + layouts).c_str()) == 0;
}

std::string queriedLayouts() {
    std::string layouts;
    if (FILE* query = popen("setxkbmap -query", "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), query) != nullptr) {
            const std::string text(line.data());
            if (text.rfind("layout:", 0) == 0) layouts = text.substr(text.find_last_of(' ') + 1);
        }
        pclose(query);
    }
    return layouts;
}

// Where it names the focused window, a press asks it along with the keys and names the window
// the keys went to, wherever the focus moved meanwhile; elsewhere the desktop is left to ask.
TEST_F(XTestKeyboardOnXvfb, PressesNameTheWindowTheirKeysWentToWhereTheBackendNamesWindows) {
    XTestKeyboard keyboard({}, {}, true);
    ASSERT_TRUE(keyboard.isTrusted());
    Display* display = connection_.display();
    const auto pressNext = [&] {
        return keyboard.pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow}, true);
    };
    const auto focusNew = [&](const char* name) {
        const Window window =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 40, 40, 0, 0, 0);
        if (name != nullptr) XStoreName(display, window, name);
        XMapWindow(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return window;
    };

    KeyboardService::PressesAndWindow pressed = pressNext();
    EXPECT_EQ(pressed.outcomes, std::vector<PressOutcome>{PressOutcome::Sent});
    EXPECT_TRUE(pressed.windowAsked);
    EXPECT_EQ(pressed.window, kProbeTitle);
    EXPECT_EQ(pressNext().window, kProbeTitle) << "asked again while the focus stays";
    connection_.key(XK_Shift_L, true);  // a press that first clears the user's modifiers
    pressed = pressNext();
    connection_.key(XK_Shift_L, false);
    EXPECT_EQ(pressed.outcomes, std::vector<PressOutcome>{PressOutcome::Sent});
    EXPECT_EQ(pressed.window, kProbeTitle) << "with a modifier held";

    const Window slides = focusNew("slides.pdf");
    EXPECT_EQ(pressNext().window, "slides.pdf");
    XStoreName(display, slides, "slides.pdf 2/9");
    XSync(display, False);
    EXPECT_EQ(pressNext().window, "slides.pdf 2/9") << "renamed while focused";
    XStoreName(display, slides, "slides.pdf 3/9");
    XSync(display, False);
    connection_.key(XK_Shift_L, true);
    pressed = pressNext();
    connection_.key(XK_Shift_L, false);
    EXPECT_EQ(pressed.window, "slides.pdf 3/9") << "renamed, pressed with a modifier held";
    focusNew(nullptr);
    pressed = pressNext();
    EXPECT_TRUE(pressed.windowAsked);
    EXPECT_EQ(pressed.window, std::nullopt) << "a window without a name";
    XSetInputFocus(display, slides, RevertToParent, CurrentTime);
    XDestroyWindow(display, slides);
    XSync(display, False);
    pressed = pressNext();
    EXPECT_EQ(pressed.outcomes, std::vector<PressOutcome>{PressOutcome::Sent})
        << "the focused window went away";
    EXPECT_TRUE(pressed.windowAsked);

    XTestKeyboard unnamed;
    pressed = unnamed.pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow}, true);
    EXPECT_EQ(pressed.outcomes, std::vector<PressOutcome>{PressOutcome::Sent});
    EXPECT_FALSE(pressed.windowAsked);
    EXPECT_FALSE(
        keyboard.pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow}, false).windowAsked);
}

TEST_F(XTestKeyboardOnXvfb, EachKeyArrivesAsItsOwnKeysymOnARussianDesktopAndTheLayoutStays) {
    struct Desktop {
        const char* layouts;
        unsigned group;  // the layout the user has locked
    };
    for (const Desktop desktop :
         {Desktop{"ru", 0}, Desktop{"ru,us", 0}, Desktop{"ru,us", 1}, Desktop{"us,ru", 1}}) {
        SCOPED_TRACE(std::string(desktop.layouts) + " group " + std::to_string(desktop.group));
        ASSERT_TRUE(setLayouts(desktop.layouts)) << "setxkbmap (x11-xkb-utils) is needed";
        connection_.lockGroup(desktop.group);
        const std::vector<KeySym> mapping = connection_.keyboardMapping();
        const std::string layouts = queriedLayouts();
        {
            XTestKeyboard keyboard;
            ASSERT_TRUE(keyboard.isTrusted());
            for (int round = 0; round < 2; ++round) {
                for (const KeyCase& c : kKeys) expectPlainPress(keyboard, c);
            }
            EXPECT_EQ(connection_.state().locked_group, desktop.group);
            EXPECT_EQ(queriedLayouts(), layouts);
            EXPECT_EQ(sentinelState(), XkbBuildCoreState(0, desktop.group));
        }
        EXPECT_EQ(connection_.keyboardMapping(), mapping) << "the backend left a keycode bound";
        connection_.lockGroup(0);
    }
    ASSERT_TRUE(setLayouts("us"));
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
        EXPECT_FALSE(keyboard->canMovePointer());
        EXPECT_EQ(keyboard->movePointer(1, 1), PressOutcome::CannotPress);
        EXPECT_EQ(keyboard->movePointer(0, 0), PressOutcome::CannotPress);
        keyboard->requestPermission();
        EXPECT_FALSE(keyboard->isTrusted());
    }
    keyboard->requestPermission();
    EXPECT_TRUE(keyboard->isTrusted());
    EXPECT_EQ(keyboard->pressKey(Key::Escape), PressOutcome::Sent);
    EXPECT_TRUE(keyboard->canMovePointer());
    EXPECT_EQ(keyboard->movePointer(1, 1), PressOutcome::Sent);
}

// An Xvfb of the test's own on `number`, or on a number from 300 up that no server holds: the
// lowest-free choice of -displayfd, which every other test's server makes, stays below those, so
// a test that ends its server and starts another on the same number finds it still free.
struct OwnServer {
    ChildProcess process;
    std::string number;
};
std::optional<OwnServer> startXvfb(const std::optional<std::string>& number = std::nullopt) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        const std::string candidate =
            number ? *number : std::to_string(300 + (getpid() * 7 + attempt * 13) % 600);
        const bool held = std::filesystem::exists("/tmp/.X" + candidate + "-lock") ||
                          std::filesystem::exists("/tmp/.X11-unix/X" + candidate);
        if (!held || number) {
            auto server =
                ChildProcess::start({"Xvfb", ":" + candidate, "-displayfd", "@FD@", "-nolisten",
                                     "tcp", "-noreset", "-screen", "0", "320x200x24"},
                                    {.outputFd = 3});
            if (server && server->readLine(kLineTimeout) == candidate) {
                return OwnServer{std::move(*server), candidate};
            }
        }
        if (number) break;
    }
    return std::nullopt;
}

TEST(XTestKeyboardTrust, LostServerMakesItUntrustedInsteadOfEndingTheProcess) {
    auto own = startXvfb();
    ASSERT_TRUE(own.has_value()) << "Xvfb did not start";
    ChildProcess* server = &own->process;

    XTestKeyboard keyboard(":" + own->number);
    ASSERT_TRUE(keyboard.isTrusted());
    ASSERT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);

    server->stop();
    EXPECT_EQ(keyboard.pressKeys(std::vector<Key>{Key::RightArrow, Key::LeftArrow}),
              std::vector<PressOutcome>(2, PressOutcome::CannotPress));
    EXPECT_FALSE(keyboard.isTrusted());
    keyboard.requestPermission();
    EXPECT_FALSE(keyboard.isTrusted());
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);
}

// The pointer's motion is the first to meet the dead connection: it is refused with the lost
// display as the reason, and the keys after it are refused as well.
TEST(XTestKeyboardTrust, LostServerRefusesTheNextMotionWithTheLostDisplayAsReason) {
    auto own = startXvfb();
    ASSERT_TRUE(own.has_value()) << "Xvfb did not start";
    const std::string display = ":" + own->number;
    XTestKeyboard keyboard(display);
    ASSERT_TRUE(keyboard.canMovePointer());
    ASSERT_EQ(keyboard.movePointer(10, -10), PressOutcome::Sent);

    own->process.stop();
    EXPECT_EQ(keyboard.movePointer(10, -10), PressOutcome::CannotPress);
    EXPECT_FALSE(keyboard.canMovePointer());
    EXPECT_FALSE(keyboard.isTrusted());
    EXPECT_EQ(keyboard.cannotPressReason(),
              "The X display " + display + " went away; keys wait until it answers again.");
    EXPECT_EQ(keyboard.movePointer(0, 0), PressOutcome::CannotPress);
    EXPECT_EQ(keyboard.pressKey(Key::LeftArrow), PressOutcome::CannotPress);
}

// The main thread's event loop in its plainest form: poll() on the watched descriptors, with
// the timers' ticks in between.
class PollLoop final : public DescriptorWatcher, public TimerScheduler {
public:
    std::unique_ptr<DescriptorWatch> watchReadable(int fd,
                                                   std::function<void()> readable) override {
        auto watch = std::make_unique<Entry<DescriptorWatch>>(watches_, std::move(readable));
        watch->fd = fd;
        return watch;
    }

    std::unique_ptr<RepeatingTimer> scheduleRepeating(milliseconds interval,
                                                      std::function<void()> tick) override {
        auto timer = std::make_unique<TimerEntry>(timers_, std::move(tick));
        timer->interval = interval;
        timer->due = std::chrono::steady_clock::now() + interval;
        return timer;
    }

    // Runs the loop until `done` holds, at most `timeout`; whether it holds.
    bool runUntil(const std::function<bool()>& done, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (const Base* watch : watches_) fds.push_back({watch->fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 10);
            for (const pollfd& fd : fds) {
                // A callback may end any watch, its own among them: look it up again each time.
                if (fd.revents == 0) continue;
                const auto found = std::find_if(watches_.begin(), watches_.end(),
                                                [&](const Base* w) { return w->fd == fd.fd; });
                if (found != watches_.end()) (*found)->callback();
            }
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < timers_.size(); ++i) {
                Base* timer = timers_[i];
                if (timer->due > now) continue;
                timer->due = now + timer->interval;
                timer->callback();
                break;  // the tick may have ended timers; the next round looks again
            }
        }
        return done();
    }

private:
    struct Base {
        std::function<void()> callback;
        int fd = -1;
        milliseconds interval{};
        std::chrono::steady_clock::time_point due;
    };
    template <typename Handle>
    struct Entry : Base, Handle {
        Entry(std::vector<Base*>& list, std::function<void()> call) : list_(list) {
            callback = std::move(call);
            list_.push_back(this);
        }
        ~Entry() override { std::erase(list_, static_cast<Base*>(this)); }
        std::vector<Base*>& list_;
    };
    struct TimerEntry final : Entry<RepeatingTimer> {
        using Entry::Entry;
        void invalidate() override { std::erase(list_, static_cast<Base*>(this)); }
    };
    std::vector<Base*> watches_;
    std::vector<Base*> timers_;
};

// The main loop watches the backend's connection while LAN workers press on it. The server
// goes away under them: the main thread sees it without a press and says so, no worker waits
// on the dead connection, and every press is either sent or refused. A new server on the same
// display, with another keymap, is taken by the backend on its own, and its keys arrive.
TEST(XTestKeyboardWatched, SeesItsServerGoUnderWorkersAndTakesTheNextOneOnTheSameDisplay) {
    auto own = startXvfb();
    ASSERT_TRUE(own.has_value()) << "Xvfb did not start";
    ChildProcess* server = &own->process;
    const std::string number = own->number;
    const std::string display = ":" + number;
    const ScopedEnvironment onIt("DISPLAY", display.c_str());

    PollLoop loop;
    XTestKeyboard keyboard(display, {}, true, MainLoop{loop, loop});
    std::vector<std::string> notices;
    keyboard.setNoticeHandler([&notices](const std::string& notice) { notices.push_back(notice); });
    ASSERT_TRUE(keyboard.isTrusted());
    EXPECT_EQ(keyboard.cannotPressReason(), std::nullopt);

    constexpr int kWorkers = 3;
    constexpr int kMostPresses = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < kMostPresses && !stop.load(); ++i) {
                const std::vector<PressOutcome> outcomes =
                    keyboard
                        .pressKeysOnAnyThread(std::vector<Key>{Key::RightArrow, Key::LeftArrow},
                                              true)
                        .outcomes;
                for (const PressOutcome outcome : outcomes) {
                    ++(outcome == PressOutcome::Sent          ? sent
                       : outcome == PressOutcome::CannotPress ? refused
                                                              : wrong);
                }
                if (outcomes.size() != 2) ++wrong;
            }
        });
    }
    ASSERT_TRUE(loop.runUntil([&] { return sent.load() > 50; }, kLineTimeout));
    server->stop();
    const bool seen = loop.runUntil([&] { return !notices.empty(); }, kLineTimeout);
    loop.runUntil([&] { return refused.load() > 0; }, kLineTimeout);
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    ASSERT_TRUE(seen) << "the loss went unseen";
    const std::string lost =
        "The X display " + display + " went away; keys wait until it answers again.";
    EXPECT_EQ(notices.front(), lost);
    EXPECT_FALSE(keyboard.isTrusted());
    EXPECT_EQ(keyboard.cannotPressReason(), lost);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);

    auto next = startXvfb(number);
    ASSERT_TRUE(next.has_value()) << "Xvfb did not start on " << display;
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " -layout ru").c_str()), 0);
    auto probe = ChildProcess::start({LECTERNIX_X11_PROBE});
    ASSERT_TRUE(probe.has_value());
    ASSERT_EQ(probe->readLine(kLineTimeout), "ready");
    ASSERT_TRUE(loop.runUntil([&] { return keyboard.isTrusted(); }, kLineTimeout))
        << "the display that answers again was not taken";
    EXPECT_EQ(notices.back(),
              "The X display " + display + " answers again; keys go through XTest again.");
    EXPECT_EQ(keyboard.cannotPressReason(), std::nullopt);
    // The keymap may have changed after the backend connected: its events say so.
    loop.runUntil([] { return false; }, milliseconds(100));
    const KeyboardService::PressesAndWindow pressed =
        keyboard.pressKeysOnAnyThread(std::vector<Key>{Key::LetterB, Key::Escape}, true);
    EXPECT_EQ(pressed.outcomes, std::vector<PressOutcome>(2, PressOutcome::Sent));
    EXPECT_EQ(pressed.window, kProbeTitle);
    std::vector<std::string> arrived;
    for (int i = 0; i < 4; ++i) {
        if (auto line = probe->readLine(kLineTimeout))
            arrived.push_back(line->substr(0, line->rfind(' ')));
    }
    EXPECT_EQ(arrived,
              (std::vector<std::string>{"press b", "release b", "press Escape", "release Escape"}));

    // With no press under way, the watch alone sees this server go too.
    const std::size_t told = notices.size();
    next->process.stop();
    EXPECT_TRUE(loop.runUntil([&] { return notices.size() > told; }, kLineTimeout))
        << "the loss of an idle connection went unseen";
    EXPECT_EQ(notices.back(), lost);
    EXPECT_FALSE(keyboard.isTrusted());
}

TEST(KeyboardFactoryOnXvfb, AutoPicksXTestOnAnX11DisplayAndSaysWhatItReachesUnderWayland) {
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    {
        ScopedEnvironment x11("XDG_SESSION_TYPE", "x11");
        auto service = createKeyboardService(KeyboardSetting::Auto, LECTERNIX_MODULE_BUILD_DIR);
        ASSERT_NE(service, nullptr);
        EXPECT_TRUE(service->isTrusted());
        EXPECT_EQ(service->limitation(), "");
        // The module's backend moves the pointer too.
        EXPECT_TRUE(service->canMovePointer());
        EXPECT_EQ(service->movePointer(3, 4), PressOutcome::Sent);
    }
    {
        ScopedEnvironment forced("XDG_SESSION_TYPE", "wayland");
        auto service = createKeyboardService(KeyboardSetting::XTest, LECTERNIX_MODULE_BUILD_DIR);
        ASSERT_NE(service, nullptr);
        EXPECT_TRUE(service->isTrusted());
        EXPECT_NE(service->limitation().find("X11"), std::string::npos);
        // Under Wayland this display is Xwayland, whose pointer is not the one the compositor
        // shows (tests/app/sway_virtual_keyboard_test.cpp): the pointer is refused and stays,
        // while the keys still go.
        EXPECT_NE(service->limitation().find("pointer"), std::string::npos);
        TestConnection connection;
        connection.warpPointer(200, 150);
        EXPECT_FALSE(service->canMovePointer());
        EXPECT_EQ(service->movePointer(3, 4), PressOutcome::CannotPress);
        const TestConnection::Pointer at = connection.pointer();
        EXPECT_EQ(at.x, 200);
        EXPECT_EQ(at.y, 150);
        EXPECT_EQ(service->pressKey(Key::RightArrow), PressOutcome::Sent);
    }
    {
        ScopedEnvironment noDisplay("DISPLAY", nullptr);
        auto service = createKeyboardService(KeyboardSetting::XTest, LECTERNIX_MODULE_BUILD_DIR);
        ASSERT_NE(service, nullptr);
        EXPECT_FALSE(service->isTrusted());
        EXPECT_EQ(service->pressKey(Key::LetterB), PressOutcome::CannotPress);
        EXPECT_FALSE(service->canMovePointer());
        EXPECT_EQ(service->movePointer(3, 4), PressOutcome::CannotPress);
    }
}

}  // namespace
}  // namespace lecternix
