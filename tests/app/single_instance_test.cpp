/*
 * Exercises SingleInstance over a real local socket in a temporary directory: the first claim
 * holds the path, and a later claim on it runs the first one's reopen handler. Both sides live in
 * this process, so the later claim runs on a worker thread while the test thread pumps Qt events
 * for the first to answer. Other tests start from a dead socket file, a destroyed receiver and
 * junk input, and the last one checks the default path.
 */
#include "shell/desktop/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

namespace lecternix {
namespace {

class SingleInstanceTest : public testing::Test {
protected:
    // A later launch, on a thread of its own so that this thread's event loop can answer it.
    SingleInstance::Claim claimElsewhere() {
        // The worker writes this through a reference; a wait() that returns true orders that write
        // before the read below, so no lock is needed.
        SingleInstance::Claim result = SingleInstance::Claim::First;
        // `second` lives only inside the lambda, so even a claim that comes back First ends with
        // the thread.
        std::unique_ptr<QThread> later(QThread::create([this, &result] {
            SingleInstance second(socketPath_);
            result = second.claim();
        }));
        later->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits in 5 ms slices and runs events between them; one long wait would block the loop
        // that has to answer the claim. The deadline turns a hang into a failed expectation.
        while (!later->wait(5) && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(later->wait(5000));
        return result;
    }

    void pumpEventsFor(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents();
    }

    QTemporaryDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    QString socketPath_ = dir_.filePath("receiver.socket");
};

TEST_F(SingleInstanceTest, LaterLaunchAsksTheFirstToShowItsWindow) {
    SingleInstance first(socketPath_);
    int reopened = 0;
    first.setReopenHandler([&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Claim::First);

    EXPECT_EQ(claimElsewhere(), SingleInstance::Claim::AlreadyRunning);
    EXPECT_EQ(reopened, 1);
    // A second later launch shows that the first instance goes on answering after one request.
    EXPECT_EQ(claimElsewhere(), SingleInstance::Claim::AlreadyRunning);
    EXPECT_EQ(reopened, 2);
}

TEST_F(SingleInstanceTest, SocketOfAReceiverThatDiedIsTakenOver) {
    // A bound socket file with nobody listening, as a crashed receiver leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath_);
    // memcpy brings no terminator; the zeroed struct supplies it, provided the path is shorter
    // than sun_path.
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Closing a bound descriptor leaves its file behind. Without this check the test could pass on
    // a fresh path.
    ASSERT_TRUE(QFile::exists(socketPath_));

    SingleInstance first(socketPath_);
    int reopened = 0;
    first.setReopenHandler([&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Claim::First);
    EXPECT_EQ(claimElsewhere(), SingleInstance::Claim::AlreadyRunning);
    EXPECT_EQ(reopened, 1);
}

TEST_F(SingleInstanceTest, SocketGoesWithTheReceiverSoTheNextLaunchIsFirstAgain) {
    {
        SingleInstance first(socketPath_);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::First);
    }
    EXPECT_EQ(claimElsewhere(), SingleInstance::Claim::First);
}

TEST_F(SingleInstanceTest, GarbageOnTheSocketIsDroppedWithoutReopening) {
    SingleInstance first(socketPath_);
    int reopened = 0;
    first.setReopenHandler([&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Claim::First);

    // One complete line with the wrong text, and 200 bytes that never end a line.
    for (const QByteArray& junk : {QByteArray("open the pod bay doors\n"), QByteArray(200, 'x')}) {
        SCOPED_TRACE(junk.left(20).toStdString());
        QLocalSocket client;
        client.connectToServer(socketPath_);
        ASSERT_TRUE(client.waitForConnected(1000));
        client.write(junk);
        client.flush();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Client and receiver share this thread, so each pass serves the receiver's events and
        // then the client's own.
        while (client.state() == QLocalSocket::ConnectedState &&
               std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            client.waitForDisconnected(5);
        }
        EXPECT_EQ(client.state(), QLocalSocket::UnconnectedState);
    }
    // Gives a late reopen time to be counted before the check for zero.
    pumpEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(reopened, 0);
    EXPECT_EQ(claimElsewhere(), SingleInstance::Claim::AlreadyRunning);
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstancePath, FollowsTheUsersRuntimeDirectory) {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(SingleInstance::defaultSocketPath(), "/run/user/4242/lecternix-receiver.socket");
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultSocketPath(),
              QDir::temp().filePath(QString("lecternix-receiver-%1.socket").arg(getuid())));
    // An empty saved value leaves the variable unset, as the test's last step did.
    if (!saved.isEmpty()) qputenv("XDG_RUNTIME_DIR", saved);
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
