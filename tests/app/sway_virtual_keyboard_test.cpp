// The wlroots virtual keyboard backend against a real sway 1.7 (headless), with a focused
// Wayland probe window that reports each key as it reads it through the keymap sway sent it:
// the backend on its own, and the headless receiver process with `--keyboard virtual-keyboard`
// taking the four commands over its LAN route. A second virtual keyboard of the test, with a
// German layout, stands for the user's real keyboard. The backend's virtual pointer is seen
// moving over the probe window, which reports the pointer's place in it.
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/focus/sway_focused_window.h"
#include "platform/qt/qt_main_thread.h"
#include "platform/slides/focused_slide_show.h"
#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"
#include "process_support.h"
#include "support/fake_slide_show.h"
#include "support/free_ports.h"
#include "support/layout_keyboard.h"
#include "support/pdf_deck.h"
#include "sway_session.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;
constexpr int kSkipped = 77;

bool isKeyLine(const std::string& line) {
    return line.rfind("press ", 0) == 0 || line.rfind("release ", 0) == 0;
}

// sway, the probe window focused, and the German keyboard that gives the seat a keyboard
// before the probe asks for one (a headless seat has none of its own).
class SwayVirtualKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = test::SwaySession::unavailableReason();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (xwayland_ == test::SwaySession::Xwayland::On &&
            QStandardPaths::findExecutable("Xwayland").isEmpty()) {
            GTEST_SKIP() << "Xwayland is not installed (Debian package xwayland)";
        }
        const std::string failed = sway_.start(xwayland_);
        if (!failed.empty()) GTEST_SKIP() << failed;
        german_.emplace(sway_.socketPath().toStdString(), "de");
        if (!german_->ready()) GTEST_SKIP() << german_->reason();
        startProbe();
    }

    void TearDown() override { test::stop(probe_); }

    // The Wayland probe, or with Xwayland the X11 probe on sway's X display (unless
    // `waylandProbe_`), with `x11ProbeArguments_`; both report keys in the same lines.
    void startProbe() {
        const bool x11 = xwayland_ == test::SwaySession::Xwayland::On && !waylandProbe_;
        const QString probePath =
            test::programFromEnvironment(x11 ? "LECTERNIX_X11_PROBE" : "LECTERNIX_WAYLAND_PROBE");
        ASSERT_FALSE(probePath.isEmpty());
        QProcessEnvironment env = test::privateSession(runtimeDir_);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (x11) {
            env.insert("DISPLAY", sway_.xDisplay());
        } else {
            env.insert("WAYLAND_DISPLAY", sway_.socketPath());
        }
        probe_.setProcessEnvironment(env);
        if (x11) {
            test::SwaySession::startAsSessionUser(probe_, probePath, x11ProbeArguments_);
        } else {
            probe_.start(probePath, {});
        }
        ASSERT_TRUE(probeLines_.waitFor([](const std::string& l) { return l == "ready"; }, 10s))
            << probe_.readAllStandardError().toStdString() << sway_.log();
        if (!x11) return;
        // The X window holds the X focus; sway hands Xwayland the keyboard focus a moment
        // later, and keys sent before then are lost (or only their release arrives). Type
        // until keys arrive, then let the rest of them come before the test goes on.
        for (int attempt = 0; attempt < 50; ++attempt) {
            german_->type(KEY_Y);
            if (probeLines_.waitFor(isKeyLine, 100ms)) {
                while (probeLines_.waitFor(isKeyLine, 500ms)) {
                }
                return;
            }
        }
        FAIL() << "Xwayland never received a key";
    }

    // The next press or release line of the probe, or "" when none came within 5 s.
    std::string nextKey() { return probeLines_.waitFor(isKeyLine, 5s).value_or(""); }

    // Asserts that the next key lines are one press and one release of `keysym`, unmodified.
    void expectOneTap(const std::string& keysym) {
        EXPECT_EQ(nextKey(), "press " + keysym + " 0");
        EXPECT_EQ(nextKey(), "release " + keysym + " 0");
    }

    // On the German layout the key right of T (KEY_Y) is z; on a US layout it would be y.
    void expectGermanKeyStaysGerman() {
        german_->type(KEY_Y);
        expectOneTap("z");
    }

    test::SwaySession::Xwayland xwayland_ = test::SwaySession::Xwayland::Off;
    bool waylandProbe_ = false;
    QStringList x11ProbeArguments_;
    test::SwaySession sway_;
    std::optional<test::LayoutKeyboard> german_;
    QTemporaryDir runtimeDir_;
    QProcess probe_;
    test::LineReader probeLines_{probe_};
};

struct KeyCase {
    Key key;
    const char* keysym;
};
// Every key of both key profiles: the arrows' Right and Left, the pages' Page Down and Page Up
// (named Next and Prior by xkb), B and Escape.
constexpr KeyCase kKeys[] = {{Key::RightArrow, "Right"}, {Key::LeftArrow, "Left"},
                             {Key::LetterB, "b"},        {Key::Escape, "Escape"},
                             {Key::PageDown, "Next"},    {Key::PageUp, "Prior"}};

TEST_F(SwayVirtualKeyboardTest, ListsTheGlobalAndPressesEachKeyOnceWithoutDisturbingTheLayout) {
    const std::string socket = sway_.socketPath().toStdString();
    EXPECT_TRUE(compositorListsVirtualKeyboard(socket));
    EXPECT_FALSE(compositorListsVirtualKeyboard(socket + "-none"));
    EXPECT_FALSE(WlrVirtualKeyboard(socket + "-none").isTrusted());

    WlrVirtualKeyboard keyboard(socket);
    ASSERT_TRUE(keyboard.isTrusted());
    expectGermanKeyStaysGerman();
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(c.keysym);
        ASSERT_EQ(keyboard.pressKey(c.key), PressOutcome::Sent);
        expectOneTap(c.keysym);
        // The other keyboard's next key is read through its own layout again.
        expectGermanKeyStaysGerman();
    }

    // Shift held on the other keyboard is that keyboard's state: the tap comes without it.
    german_->send(KEY_LEFTSHIFT, true);
    EXPECT_EQ(nextKey(), "press Shift_L 0");
    ASSERT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::Sent);
    expectOneTap("b");
    german_->send(KEY_LEFTSHIFT, false);
    EXPECT_EQ(nextKey().rfind("release Shift_L ", 0), 0u);
    expectGermanKeyStaysGerman();
}

// The same under Xwayland, which turns each keymap sway sends it into its X keyboard mapping.
class SwayXwaylandTest : public SwayVirtualKeyboardTest {
protected:
    SwayXwaylandTest() { xwayland_ = test::SwaySession::Xwayland::On; }
};

// The focused window's process from sway's tree, matched to a binding's slide as the receiver
// matches pdfpc's or Okular's: the probe's slide is the slide, another process's is not.
void expectTheProbesSlide(const test::SwaySession& sway, std::int64_t probe) {
    const std::string ipc = sway.ipcSocketPath().toStdString();
    ASSERT_FALSE(ipc.empty());
    EXPECT_EQ(SwayFocusedProcess(ipc).focusedProcess(), probe);
    auto show = std::make_unique<test_support::FakeSlideShow>();
    test_support::FakeSlideShow& fake = *show;
    FocusedSlideShow shows(std::make_unique<SwayFocusedProcess>(ipc), {});
    shows.add(std::move(show));
    fake.set(probe + 1, Slide{2, 5, std::nullopt});
    shows.update();
    EXPECT_EQ(shows.current(), std::nullopt) << "another process's slide";
    fake.set(probe, Slide{4, 12, "notes"});
    shows.update();
    EXPECT_EQ(shows.current(), (Slide{4, 12, "notes"}));
}

TEST_F(SwayVirtualKeyboardTest, TheFocusedNativeWindowsProcessIsKnownAndMatchedToItsSlide) {
    expectTheProbesSlide(sway_, probe_.processId());
}

TEST_F(SwayXwaylandTest, TheFocusedXwaylandWindowsProcessIsKnownAndMatchedToItsSlide) {
    expectTheProbesSlide(sway_, probe_.processId());
}

TEST_F(SwayXwaylandTest, AnX11ApplicationGetsEachKeyAndKeepsTheOtherKeyboardsLayout) {
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString());
    ASSERT_TRUE(keyboard.isTrusted());
    expectGermanKeyStaysGerman();
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(c.keysym);
        ASSERT_EQ(keyboard.pressKey(c.key), PressOutcome::Sent);
        expectOneTap(c.keysym);
        expectGermanKeyStaysGerman();
    }
}

// Where the probe reports the pointer, in its window's coordinates.
using PointerPlace = std::pair<double, double>;
std::optional<PointerPlace> pointerPlace(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    PointerPlace place;
    if (!(words >> word >> place.first >> place.second) || word != "pointer") return std::nullopt;
    return place;
}

TEST_F(SwayVirtualKeyboardTest, TheVirtualPointerMovesByEachRelativeMotionExactly) {
    EXPECT_FALSE(WlrVirtualKeyboard(sway_.socketPath().toStdString() + "-none").canMovePointer());
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString());
    ASSERT_TRUE(keyboard.isTrusted());
    ASSERT_TRUE(keyboard.canMovePointer());

    // The probe's window fills the output, so the pointer is over it from the start: the probe
    // learns where as soon as the new pointer gives the seat one. From there each motion moves
    // it by exactly what was sent (a virtual pointer has no acceleration of the compositor's).
    PointerPlace at{-1, -1};
    const auto nextPlace = [&] {
        const auto line = probeLines_.waitFor(
            [&](const std::string& l) {
                const auto place = pointerPlace(l);
                return place && *place != at;
            },
            5s);
        return line ? pointerPlace(*line) : std::nullopt;
    };
    const std::optional<PointerPlace> entered = nextPlace();
    std::string seen;
    for (const std::string& line : probeLines_.lines) seen += line + "\n";
    ASSERT_TRUE(entered.has_value())
        << probe_.readAllStandardError().toStdString() << seen << sway_.log();
    at = *entered;
    struct Motion {
        int dx;
        int dy;
    };
    for (const Motion m : {Motion{150, 120}, Motion{7, -5}, Motion{-12, 9}, Motion{0, 1},
                           Motion{1, 0}, Motion{-40, -30}}) {
        SCOPED_TRACE(std::to_string(m.dx) + "," + std::to_string(m.dy));
        ASSERT_EQ(keyboard.movePointer(m.dx, m.dy), PressOutcome::Sent);
        const std::optional<PointerPlace> moved = nextPlace();
        ASSERT_TRUE(moved.has_value()) << "the motion did not arrive";
        EXPECT_DOUBLE_EQ(moved->first, at.first + m.dx);
        EXPECT_DOUBLE_EQ(moved->second, at.second + m.dy);
        at = *moved;
    }
    // The keys still go through on the same connection.
    ASSERT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);
    expectOneTap("Right");

    // Without the compositor the pointer cannot move, and says so.
    test::stop(probe_);
    german_.reset();
    sway_.stop();
    EXPECT_EQ(keyboard.movePointer(5, 5), PressOutcome::CannotPress);
    EXPECT_FALSE(keyboard.canMovePointer());
}

// XTest on sway's Xwayland: one relative motion sent by xtest_motion as the user sway runs as
// (Xwayland admits only that user); its line "pointer X0 Y0 X1 Y1" says where Xwayland's pointer
// was and then is. None when it could not run.
struct XwaylandMotion {
    std::pair<int, int> before;
    std::pair<int, int> after;
};
std::optional<XwaylandMotion> xtestMotionOnXwayland(const test::SwaySession& sway, int dx, int dy) {
    const QString helper = test::programFromEnvironment("LECTERNIX_XTEST_MOTION");
    if (helper.isEmpty()) return std::nullopt;
    QProcess motion;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", sway.xDisplay());
    motion.setProcessEnvironment(env);
    test::SwaySession::startAsSessionUser(motion, helper,
                                          {QString::number(dx), QString::number(dy)});
    if (!motion.waitForFinished(10000) || motion.exitCode() != 0) return std::nullopt;
    std::istringstream words(motion.readAllStandardOutput().toStdString());
    std::string word;
    XwaylandMotion place;
    if (!(words >> word >> place.before.first >> place.before.second >> place.after.first >>
          place.after.second) ||
        word != "pointer") {
        return std::nullopt;
    }
    return place;
}

// The X11 probe's "motion X Y NS" line: the pointer's place on the X screen.
std::optional<std::pair<int, int>> motionPlace(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    std::pair<int, int> place;
    if (!(words >> word >> place.first >> place.second) || word != "motion") return std::nullopt;
    return place;
}

// Under Wayland the XTest backend offers no pointer (keyboard_factory.cpp). These two tests are
// why: XTest's motion on Xwayland moves only Xwayland's own idea of the pointer, never the
// pointer the compositor shows, whatever window is under it.
class SwayXwaylandBesideWaylandWindowTest : public SwayVirtualKeyboardTest {
protected:
    SwayXwaylandBesideWaylandWindowTest() {
        xwayland_ = test::SwaySession::Xwayland::On;
        waylandProbe_ = true;
    }
};

TEST_F(SwayXwaylandBesideWaylandWindowTest,
       XTestMotionNeverReachesTheWaylandWindowUnderThePointer) {
    if (test::programFromEnvironment("LECTERNIX_XTEST_MOTION").isEmpty()) {
        GTEST_SKIP() << "this build has no XTest (libxtst-dev) for tests/support/xtest_motion";
    }
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString());
    ASSERT_TRUE(keyboard.canMovePointer());
    const auto isPlace = [](const std::string& l) { return pointerPlace(l).has_value(); };
    const std::optional<std::string> entered = probeLines_.waitFor(isPlace, 5s);
    ASSERT_TRUE(entered.has_value()) << "the virtual pointer never entered the Wayland window";
    const PointerPlace at = *pointerPlace(*entered);
    while (probeLines_.waitFor(isPlace, 300ms)) {
    }

    const std::optional<XwaylandMotion> sent = xtestMotionOnXwayland(sway_, 150, 120);
    ASSERT_TRUE(sent.has_value()) << "xtest_motion could not move Xwayland's pointer";
    // Xwayland took the motion: its own pointer moved...
    EXPECT_EQ(sent->after.first - sent->before.first, 150);
    EXPECT_EQ(sent->after.second - sent->before.second, 120);
    // ...but the Wayland window under the compositor's pointer heard nothing,
    EXPECT_FALSE(probeLines_.waitFor(isPlace, 500ms).has_value());
    // and the compositor's pointer never moved: the next real motion starts where it was.
    ASSERT_EQ(keyboard.movePointer(1, 0), PressOutcome::Sent);
    const std::optional<std::string> moved = probeLines_.waitFor(isPlace, 5s);
    ASSERT_TRUE(moved.has_value());
    EXPECT_DOUBLE_EQ(pointerPlace(*moved)->first, at.first + 1);
    EXPECT_DOUBLE_EQ(pointerPlace(*moved)->second, at.second);
}

class SwayXwaylandPointerTest : public SwayVirtualKeyboardTest {
protected:
    SwayXwaylandPointerTest() {
        xwayland_ = test::SwaySession::Xwayland::On;
        x11ProbeArguments_ = {"--pointer"};
    }
};

TEST_F(SwayXwaylandPointerTest, XTestMotionOverAnX11WindowMovesNoPointerTheCompositorShows) {
    if (test::programFromEnvironment("LECTERNIX_XTEST_MOTION").isEmpty()) {
        GTEST_SKIP() << "this build has no XTest (libxtst-dev) for tests/support/xtest_motion";
    }
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString());
    ASSERT_TRUE(keyboard.canMovePointer());
    const auto isMotion = [](const std::string& l) { return motionPlace(l).has_value(); };
    // The compositor's pointer, moved by a real (virtual) device, over the X11 window.
    ASSERT_EQ(keyboard.movePointer(1, 0), PressOutcome::Sent);
    std::optional<std::string> line = probeLines_.waitFor(isMotion, 5s);
    ASSERT_TRUE(line.has_value()) << "the compositor's pointer never reached the X11 window";
    std::pair<int, int> at = *motionPlace(*line);
    while ((line = probeLines_.waitFor(isMotion, 300ms))) at = *motionPlace(*line);

    // XTest's motion: the X11 window sees Xwayland's pointer move by it...
    const std::optional<XwaylandMotion> sent = xtestMotionOnXwayland(sway_, 150, 120);
    ASSERT_TRUE(sent.has_value()) << "xtest_motion could not move Xwayland's pointer";
    EXPECT_EQ(sent->before, at);
    line = probeLines_.waitFor(isMotion, 5s);
    ASSERT_TRUE(line.has_value()) << "the X11 window saw no motion of XTest's";
    EXPECT_EQ(*motionPlace(*line), std::make_pair(at.first + 150, at.second + 120));

    // ...yet the compositor's pointer, the one on the screen, stayed: the next real motion
    // puts it back beside where it was, not beside where XTest took Xwayland's.
    ASSERT_EQ(keyboard.movePointer(1, 0), PressOutcome::Sent);
    line = probeLines_.waitFor(isMotion, 5s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*motionPlace(*line), std::make_pair(at.first + 1, at.second));
}

TEST_F(SwayVirtualKeyboardTest, ALostCompositorLeavesItUntrustedUntilPermissionIsAskedAgain) {
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString());
    ASSERT_TRUE(keyboard.isTrusted());
    const QString socket = sway_.socketPath();
    test::stop(probe_);
    german_.reset();
    sway_.stop();

    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::CannotPress);
    EXPECT_FALSE(keyboard.isTrusted());
    keyboard.requestPermission();
    EXPECT_FALSE(keyboard.isTrusted());

    // sway comes back on the same socket: asking again makes a keyboard that reaches it.
    ASSERT_EQ(sway_.start(), "");
    ASSERT_EQ(sway_.socketPath(), socket);
    german_.emplace(sway_.socketPath().toStdString(), "de");
    ASSERT_TRUE(german_->ready()) << german_->reason();
    startProbe();
    keyboard.requestPermission();
    ASSERT_TRUE(keyboard.isTrusted());
    EXPECT_TRUE(keyboard.canMovePointer());
    ASSERT_EQ(keyboard.pressKey(Key::Escape), PressOutcome::Sent);
    expectOneTap("Escape");
}

// With the main loop watching its connection, the backend sees the compositor go without a
// press, says so (which turns the banner orange), and connects again by itself once sway is
// back, before any tap.
TEST_F(SwayVirtualKeyboardTest, AWatchedConnectionSeesTheCompositorGoAndComesBackByItself) {
    QtDescriptorWatcher descriptors;
    QtTimerScheduler timers;
    WlrVirtualKeyboard keyboard(sway_.socketPath().toStdString(), MainLoop{descriptors, timers});
    std::vector<std::string> notices;
    keyboard.setNoticeHandler([&notices](const std::string& notice) { notices.push_back(notice); });
    ASSERT_TRUE(keyboard.isTrusted());
    const QString socket = sway_.socketPath();
    test::stop(probe_);
    german_.reset();
    sway_.stop();

    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return !notices.empty(); })) << "the loss went unseen";
    EXPECT_FALSE(keyboard.isTrusted());
    EXPECT_NE(notices.front().find("went away"), std::string::npos) << notices.front();

    ASSERT_EQ(sway_.start(), "");
    ASSERT_EQ(sway_.socketPath(), socket);
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); })) << "no reconnection by itself";
    EXPECT_NE(notices.back().find("is back"), std::string::npos) << notices.back();
    german_.emplace(sway_.socketPath().toStdString(), "de");
    ASSERT_TRUE(german_->ready()) << german_->reason();
    startProbe();
    ASSERT_EQ(keyboard.pressKey(Key::Escape), PressOutcome::Sent);
    expectOneTap("Escape");
}

TEST_F(SwayVirtualKeyboardTest, TheHeadlessReceiverTurnsEachLanCommandIntoOneKey) {
    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    ASSERT_FALSE(receiverPath.isEmpty());
    const std::uint16_t port = testing::freeReceiverPort();
    ASSERT_NE(port, 0);
    QTemporaryDir receiverRuntime;
    QProcessEnvironment env = test::privateSession(receiverRuntime);
    env.insert("WAYLAND_DISPLAY", sway_.socketPath());
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.remove("DISPLAY");
    const QString ipc = sway_.ipcSocketPath();
    ASSERT_FALSE(ipc.isEmpty()) << "sway made no IPC socket";
    env.insert("SWAYSOCK", ipc);
    QProcess receiver;
    test::LineReader out{receiver};
    receiver.setProcessEnvironment(env);
    receiver.start(receiverPath, {"--headless", "--keyboard", "virtual-keyboard", "--port",
                                  QString::number(port)});
    const auto link = out.waitForPrefix("LAN pairing link: ", 15s);
    ASSERT_TRUE(link.has_value()) << receiver.readAllStandardError().toStdString();
    const QRegularExpressionMatch parts =
        QRegularExpression(R"(:(\d+)/\?k=([a-z2-9]{8})$)").match(QString::fromStdString(*link));
    ASSERT_TRUE(parts.hasMatch()) << *link;
    const auto lanPort = static_cast<std::uint16_t>(parts.captured(1).toInt());
    const std::string token = parts.captured(2).toStdString();

    const std::string info = test::httpRequest(lanPort, "GET", "/api/lan-info?k=" + token);
    EXPECT_NE(info.find(R"("trusted":true)"), std::string::npos) << info;

    struct CommandCase {
        const char* command;
        const char* keysym;
    };
    const CommandCase commands[] = {
        {"next", "Right"}, {"prev", "Left"}, {"blackout", "b"}, {"esc", "Escape"}};
    for (const CommandCase& c : commands) {
        SCOPED_TRACE(c.command);
        const std::string answer =
            test::httpRequest(lanPort, "POST", "/api/lan-cmd?k=" + token + "&cmd=" + c.command);
        // Pressed, into the window sway has focused: the Wayland probe.
        EXPECT_TRUE(answer.ends_with(std::string(R"({"ok":true,"cmd":")") + c.command +
                                     R"(","pressed":true,"window":"lecternix key probe"})"))
            << answer;
        expectOneTap(c.keysym);
        expectGermanKeyStaysGerman();
    }
    // Nothing more arrives: each command pressed its key exactly once.
    EXPECT_FALSE(probeLines_.waitFor(isKeyLine, 500ms).has_value());
    test::stop(receiver);
}

// pdfpc and then Okular, native Wayland windows on sway, in front of the headless receiver, all
// on a private session bus: a command's turn and a key at the computer (the test's German
// keyboard) show in the receiver's status as the program's slide, matched through the pid of
// sway's focused node; once the program quits there is none.
TEST_F(SwayVirtualKeyboardTest, PdfpcAndOkularOnSwayTellTheirSlideToTheReceiver) {
    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    ASSERT_FALSE(receiverPath.isEmpty());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess bus;
    test::LineReader busLines{bus};
    bus.start("dbus-daemon",
              {"--config-file=" LECTERNIX_PRIVATE_BUS_CONFIG, "--nofork", "--print-address=1"});
    const std::optional<std::string> address =
        busLines.waitFor([](const std::string& line) { return line.starts_with("unix:"); }, 10s);
    ASSERT_TRUE(address) << "dbus-daemon did not start";

    QProcessEnvironment env = test::privateSession(runtimeDir_);
    env.remove("DISPLAY");
    env.insert("HOME", home.path());
    env.insert("WAYLAND_DISPLAY", sway_.socketPath());
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("GDK_BACKEND", "wayland");
    env.insert("QT_QPA_PLATFORM", "wayland");
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(*address));
    env.insert("SWAYSOCK", sway_.ipcSocketPath());
    test_support::writeDeck((home.path() + "/deck.pdf").toStdString(), 5);

    QProcess receiver;
    test::LineReader out{receiver};
    receiver.setProcessEnvironment(env);
    receiver.start(receiverPath, {"--headless", "--keyboard", "virtual-keyboard", "--port",
                                  QString::number(testing::freeReceiverPort())});
    const auto link = out.waitForPrefix("LAN pairing link: ", 15s);
    ASSERT_TRUE(link.has_value()) << receiver.readAllStandardError().toStdString();
    const QRegularExpressionMatch parts =
        QRegularExpression(R"(:(\d+)/\?k=([a-z2-9]{8})$)").match(QString::fromStdString(*link));
    ASSERT_TRUE(parts.hasMatch()) << *link;
    const auto port = static_cast<std::uint16_t>(parts.captured(1).toInt());
    const std::string token = parts.captured(2).toStdString();
    const std::string status = "/api/lan-info?k=" + token;
    // The first status read has the receiver listen to the programs; it is on the bus once it does.
    EXPECT_NE(test::httpRequest(port, "GET", status).find(R"("ok":true)"), std::string::npos);
    const auto onBus = [&] {
        QProcess names;
        names.start("busctl",
                    {"--address=" + QString::fromStdString(*address), "--no-legend", "list"});
        names.waitForFinished(5000);
        return names.readAllStandardOutput().contains(
            (" " + QString::number(receiver.processId()) + " ").toUtf8());
    };
    for (int i = 0; i < 100 && !onBus(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(onBus()) << "the receiver never came on the bus";

    // Polls the status until `wanted` says yes to it.
    const auto statusBecomes = [&](const std::function<bool(const std::string&)>& wanted) {
        for (int i = 0; i < 100; ++i) {
            if (wanted(test::httpRequest(port, "GET", status))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    const auto carries = [](const std::string& slide) {
        return [slide](const std::string& answer) {
            return answer.find(R"("slide":{"number":)" + slide) != std::string::npos;
        };
    };
    struct Program {
        const char* name;
        QStringList arguments;
    };
    const Program programs[] = {{"pdfpc", {"-w", "presenter", "-S", "deck.pdf"}},
                                {"okular", {"--page", "1", "deck.pdf"}}};
    SwayFocusedProcess focus(sway_.ipcSocketPath().toStdString());
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        if (QStandardPaths::findExecutable(program.name).isEmpty()) {
            std::printf("%s is not installed: its case is left out\n", program.name);
            continue;
        }
        QProcess show;
        show.setProcessEnvironment(env);
        show.setWorkingDirectory(home.path());
        show.setStandardOutputFile(QProcess::nullDevice());
        show.setStandardErrorFile(QProcess::nullDevice());
        show.start(program.name, program.arguments);
        ASSERT_TRUE(show.waitForStarted(5000));
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (focus.focusedProcess() != show.processId() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(focus.focusedProcess(), show.processId()) << "never took the focus";
        // Okular answers its page when asked; pdfpc tells nothing before its first change.
        if (std::string_view(program.name) == "okular") {
            EXPECT_TRUE(statusBecomes(carries(R"(1,"count":5})")));
        }
        // Okular takes keys once its page view has the focus, which may come after its window;
        // a command it dropped is sent again (at most five, 2 s apart), as a presenter would.
        bool turned = false;
        for (int tap = 0; tap < 5 && !turned; ++tap) {
            const std::string next =
                test::httpRequest(port, "POST", "/api/lan-cmd?k=" + token + "&cmd=next");
            EXPECT_NE(next.find(R"("pressed":true)"), std::string::npos) << next;
            turned = statusBecomes(carries(R"(2,"count":5})"));
        }
        EXPECT_TRUE(turned);
        german_->type(KEY_RIGHT);
        EXPECT_TRUE(statusBecomes(carries(R"(3,"count":5})")));
        test::stop(show);
        EXPECT_TRUE(statusBecomes([](const std::string& answer) {
            return answer.find(R"("ok":true)") != std::string::npos &&
                   answer.find(R"("slide")") == std::string::npos;
        })) << "a slide after the program quit";
    }
    test::stop(receiver);
    test::stop(bus);
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (failed != 0) return failed;
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    if (tests.skipped_test_count() > 0) {
        std::printf("Skipped: sway could not be tried here (reasons above).\n");
        return lecternix::kSkipped;
    }
    return 0;
}
