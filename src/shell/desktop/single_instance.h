#pragma once

#include <functional>
#include <memory>

#include <QString>

class QLocalServer;

namespace lecternix {

// One windowed receiver per user session. The first launch listens on a per-user local socket;
// a later launch finds it there, asks it to show its window and then ends. Main thread; needs a
// QCoreApplication.
class SingleInstance {
public:
    enum class Claim {
        First,           // this process is the receiver; reopen requests reach `onReopen`
        AlreadyRunning,  // another receiver runs and was asked to show its window
    };

    // `socketPath`: absolute path of the socket, see `defaultSocketPath`.
    explicit SingleInstance(QString socketPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Connects to a running receiver or becomes the one. Blocks for at most about 9 s when the
    // other side is stuck. A socket left by a receiver that died is replaced. When no socket can
    // be made at all this process runs on its own: First, and no reopen requests arrive.
    Claim claim();

    // Runs on the main thread for each later launch, after `claim` returned First.
    void setReopenHandler(std::function<void()> onReopen);

    // "$XDG_RUNTIME_DIR/lecternix-receiver.socket", or a file named for the user id in the
    // temporary directory when XDG_RUNTIME_DIR is unset.
    static QString defaultSocketPath();

private:
    bool askRunningToShow();
    void serve();

    QString socketPath_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onReopen_;
};

}  // namespace lecternix
