/*
 * Settles at launch whether this process becomes the receiver or hands over to a running one.
 * `claim` takes a lock file, tries the socket, and listens only if nobody answers. A later launch
 * sends a one-line request, which `serve` in the running process answers before it calls the
 * reopen handler. Serving relies on Qt signals, so that process needs a running event loop.
 */
#include "shell/desktop/single_instance.h"

#include <unistd.h>

#include <utility>

#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace lecternix {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShownReply[] = "shown\n";
constexpr int kConnectTimeoutMs = 1000;
// With the 5 s lock wait and the 1 s connect wait this makes up the 9 s given for `claim`.
constexpr int kReplyTimeoutMs = 3000;

}  // namespace

SingleInstance::SingleInstance(QString socketPath) : socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty()) {
        return QDir(QString::fromLocal8Bit(runtimeDir)).filePath("lecternix-receiver.socket");
    }
    // The user id keeps users apart in a shared temporary directory.
    return QDir::temp().filePath(QStringLiteral("lecternix-receiver-%1.socket").arg(getuid()));
}

SingleInstance::Claim SingleInstance::claim() {
    // The lock makes "nobody there, so listen" one step: two launches at the same moment cannot
    // both become the receiver.
    QLockFile lock(socketPath_ + ".lock");
    lock.setStaleLockTime(10000);
    const bool locked = lock.tryLock(5000);

    if (askRunningToShow()) return Claim::AlreadyRunning;
    // Without the lock another launch may be setting up the socket, so this one leaves it alone.
    if (!locked) return Claim::First;

    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath_);  // nobody answered: the socket file is stale
    if (!server_->listen(socketPath_)) {
        server_.reset();
        return Claim::First;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, [this] { serve(); });
    return Claim::First;
}

void SingleInstance::setReopenHandler(std::function<void()> onReopen) {
    onReopen_ = std::move(onReopen);
}

bool SingleInstance::askRunningToShow() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kShowRequest);
    socket.flush();
    // Whether or not it replies in time, a receiver is there and this launch must not start
    // a second one.
    while (!socket.canReadLine() && socket.waitForReadyRead(kReplyTimeoutMs)) {
    }
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::serve() {
    // One signal may stand for several waiting connections.
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
            if (!client->canReadLine()) {
                // An incomplete line waits for more data, but only up to 64 bytes.
                if (client->bytesAvailable() > 64) client->abort();
                return;
            }
            const QByteArray request = client->readLine();
            if (request != kShowRequest) {
                client->abort();
                return;
            }
            client->write(kShownReply);
            client->flush();
            if (onReopen_) onReopen_();
        });
    }
}

}  // namespace lecternix
