/*
 * A stop signal adds to an eventfd counter, and a notifier on the main thread drains it and quits
 * the event loop. The constructor installs the handler last, once the descriptor is published and
 * watched. The destructor restores the default actions first and closes the descriptor last.
 */
#include "shell/desktop/quit_on_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace lecternix {
namespace {

// A signal handler reaches no object: it writes to this eventfd, which the main thread watches.
std::atomic<int> stopFd{-1};

void onStopSignal(int) {
    // `write` may change errno, which the interrupted code might be about to read.
    const int saved = errno;
    const std::uint64_t one = 1;
    if (const int fd = stopFd.load(); fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    }
    errno = saved;
}

void setStopAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

QuitOnStopSignals::QuitOnStopSignals() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    stopFd.store(fd_);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t count = 0;
        // Empties the non-blocking descriptor; left readable, it would trigger the notifier again.
        while (read(fd_, &count, sizeof count) > 0) {
        }
        QCoreApplication::quit();
    });
    setStopAction(onStopSignal);
}

QuitOnStopSignals::~QuitOnStopSignals() {
    if (fd_ < 0) return;
    setStopAction(SIG_DFL);
    stopFd.store(-1);
    notifier_.reset();
    close(fd_);
}

}  // namespace lecternix
