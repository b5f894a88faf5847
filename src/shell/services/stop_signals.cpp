#include "shell/services/stop_signals.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace lecternix {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs in a child right after fork(), where only async-signal-safe calls may be made.
template <int... Signals>
void unblockInChild() {
    sigset_t set;
    sigemptyset(&set);
    (sigaddset(&set, Signals), ...);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    // Only what was open before is opened again: a program started with a signal blocked (as
    // under nohup) passes that on unchanged.
    const bool intOpen = sigismember(&before, SIGINT) == 0;
    const bool termOpen = sigismember(&before, SIGTERM) == 0;
    if (intOpen && termOpen) {
        pthread_atfork(nullptr, nullptr, unblockInChild<SIGINT, SIGTERM>);
    } else if (intOpen) {
        pthread_atfork(nullptr, nullptr, unblockInChild<SIGINT>);
    } else if (termOpen) {
        pthread_atfork(nullptr, nullptr, unblockInChild<SIGTERM>);
    }
}

StopSignals::StopSignals() {
    const sigset_t set = stopSet();
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0) return;
        waiter_ = std::thread([this] { waitForStop(); });
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        signalfd_siginfo drained[4];  // also holds an eventfd's 8-byte count
        while (read(fd_, drained, sizeof drained) > 0) {
        }
        QCoreApplication::quit();
    });
}

StopSignals::~StopSignals() {
    if (waiter_.joinable()) {
        // The waiter takes this signal as one more stop and then sees that it is over.
        leaving_ = true;
        pthread_kill(waiter_.native_handle(), SIGINT);
        waiter_.join();
    }
    notifier_.reset();
    if (fd_ >= 0) close(fd_);
}

void StopSignals::waitForStop() {
    const sigset_t set = stopSet();
    int received = 0;
    while (!leaving_) {
        if (sigwait(&set, &received) != 0 || leaving_) continue;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
    }
}

}  // namespace lecternix
