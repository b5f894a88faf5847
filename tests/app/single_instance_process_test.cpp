// The windowed receiver as processes under the test's own Xvfb: closing the window keeps it
// running, and a second launch in the same session shows the first one's window and exits 0.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "process_support.h"
#include "support/free_ports.h"
#include "x11_windows.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "Lecternix Receiver \u2014 by Tovrik";

TEST(WindowedReceiver, SecondLaunchShowsTheFirstWindowAndExitsZero) {
    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    ASSERT_FALSE(receiverPath.isEmpty());
    test::X11Windows x11;
    ASSERT_TRUE(x11.connected()) << "run under tests/support/with-xvfb.sh";
    // One directory serves all three processes, which puts them in the same session. It is
    // declared before them, so it is removed only after their QProcess objects are gone.
    QTemporaryDir session;
    const std::uint16_t port = testing::freeReceiverPort();
    ASSERT_NE(port, 0);
    // The first and second launch get identical arguments, port included, so only the already
    // running receiver makes their outcomes differ.
    const QStringList arguments{"--keyboard", "xtest", "--port", QString::number(port)};

    QProcess first;
    first.setProcessEnvironment(test::privateSession(session));
    first.start(receiverPath, arguments);
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(x11.waitUntilShows(first.processId(), kTitle, true, 15s))
        << first.readAllStandardError().toStdString();
    const auto window = x11.find(first.processId(), kTitle);
    ASSERT_TRUE(window.has_value());
    // The 440×560 content plus the menu bar above it.
    EXPECT_EQ(x11.size(*window).first, 440);
    EXPECT_GT(x11.size(*window).second, 560);

    x11.requestClose(*window);
    // The window must be seen to go away first; otherwise its later reappearance would prove
    // nothing about the second launch.
    ASSERT_TRUE(x11.waitUntilShows(first.processId(), kTitle, false, 10s));
    EXPECT_FALSE(first.waitForFinished(300)) << "closing the window ended the receiver";

    QProcess second;
    second.setProcessEnvironment(test::privateSession(session));
    second.start(receiverPath, arguments);
    ASSERT_TRUE(second.waitForFinished(15000));
    // Checked along with the exit code because QProcess gives a meaningful code only after a
    // normal exit.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(x11.find(second.processId(), kTitle).has_value());

    EXPECT_TRUE(x11.waitUntilShows(first.processId(), kTitle, true, 10s));
    EXPECT_EQ(first.state(), QProcess::Running);

    // A headless receiver in the same session stands on its own.
    QProcess headless;
    headless.setProcessEnvironment(test::privateSession(session));
    // The first receiver is still running with `port`, so this one is given the next number.
    headless.start(receiverPath,
                   {"--headless", "--keyboard", "xtest", "--port", QString::number(port + 1)});
    test::LineReader out(headless);
    // Waiting for the pairing line shows that the headless receiver got through its start instead
    // of handing over to the first and leaving.
    EXPECT_TRUE(out.waitForPrefix("LAN pairing link: ", 15s).has_value());
    EXPECT_EQ(headless.state(), QProcess::Running);
    test::stop(headless);
    test::stop(first);
}

// A logout (SIGTERM) or Ctrl+C in the terminal it was started from (SIGINT) ends the window
// receiver as Quit does: status 0, window gone.
TEST(WindowedReceiver, StopSignalsEndItWithStatusZero) {
    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    ASSERT_FALSE(receiverPath.isEmpty());
    test::X11Windows x11;
    ASSERT_TRUE(x11.connected()) << "run under tests/support/with-xvfb.sh";
    // Each signal ends its receiver, so every round starts a new one with its own session
    // directory and port. A failed ASSERT leaves the whole test, so a SIGTERM failure skips the
    // SIGINT round.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QTemporaryDir session;
        const std::uint16_t port = testing::freeReceiverPort();
        ASSERT_NE(port, 0);
        QProcess receiver;
        receiver.setProcessEnvironment(test::privateSession(session));
        receiver.start(receiverPath, {"--keyboard", "xtest", "--port", QString::number(port)});
        ASSERT_TRUE(receiver.waitForStarted(5000));
        // The signal is sent only once the window is up, so the test covers a running receiver and
        // not one still starting.
        ASSERT_TRUE(x11.waitUntilShows(receiver.processId(), kTitle, true, 15s))
            << receiver.readAllStandardError().toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(receiver.processId()), signal), 0);
        ASSERT_TRUE(receiver.waitForFinished(10000));
        // A process killed by a signal's default action is reported as CrashExit, so NormalExit
        // shows that the receiver caught the signal and shut down by itself.
        EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(receiver.exitCode(), 0);
        EXPECT_FALSE(x11.find(receiver.processId(), kTitle).has_value());
    }
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    // QProcess relies on an application object, which must exist before the tests run. The core
    // class is enough, since the windows belong to the child processes.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
