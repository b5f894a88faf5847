#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace lecternix {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards,
// so that only StopSignals takes them. A child made with fork() gets back the mask the process
// started with for both, so a program the receiver starts (the browser for a help link) can
// still be stopped. Main thread, once per process, before any other thread exists.
void blockStopSignals();

// Ends the Qt event loop (QCoreApplication::quit) when SIGINT or SIGTERM arrives, so that a
// logout, a kill or Ctrl+C leaves through the same path as Quit: status 0, every service closed
// in order. The signals are read on the main thread from a signalfd; where none can be made (a
// kernel or sandbox without signalfd), a thread of its own waits for them with sigwait and
// wakes the main thread through an eventfd. Needs blockStopSignals() first. Main thread, once
// the application object exists; one at a time.
class StopSignals {
public:
    StopSignals();
    // Stops the waiting thread, if any, before the descriptor goes.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void waitForStop();

    int fd_;
    std::atomic<bool> leaving_ = false;
    std::thread waiter_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace lecternix
