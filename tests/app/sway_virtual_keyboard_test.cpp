// The wlroots virtual keyboard backend against a real sway 1.7 (headless), with a focused
// Wayland probe window that reports each key as it reads it through the keymap sway sent it:
// the backend on its own, and the headless receiver process with `--keyboard virtual-keyboard`
// taking the four commands over its LAN route. A second virtual keyboard of the test, with a
// German layout, stands for the user's real keyboard.
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"
#include "process_support.h"
#include "support/free_ports.h"
#include "support/layout_keyboard.h"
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

    // The Wayland probe, or with Xwayland the X11 probe on sway's X display; both report keys
    // in the same lines.
    void startProbe() {
        const bool x11 = xwayland_ == test::SwaySession::Xwayland::On;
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
            test::SwaySession::startAsSessionUser(probe_, probePath);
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
