#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

#include "platform/main_thread.h"

namespace lecternix {

// Runs posted tasks on the thread of the Qt application object (the GUI thread).
// Construct and destroy it on that thread, after the QCoreApplication exists. Tasks still queued
// when it is destroyed are dropped without running.
//
// The tasks wait in a queue of its own, and an eventfd watched by the GUI thread's event loop
// wakes that thread: a poster spends about half the time in post() that a Qt posted event costs
// it, and the task runs a little sooner (bench/mainthread). Posted events remain the wake-up
// where no eventfd can be had.
class QtMainThreadExecutor final : public MainThreadExecutor {
public:
    QtMainThreadExecutor();
    ~QtMainThreadExecutor() override;

    QtMainThreadExecutor(const QtMainThreadExecutor&) = delete;
    QtMainThreadExecutor& operator=(const QtMainThreadExecutor&) = delete;

    // Any thread. Queues `task` for the GUI thread's event loop; it never runs inside this
    // call. `task` must not throw.
    void post(std::function<void()> task) override;

private:
    class Context;

    // Any thread: makes the GUI thread call runQueued soon.
    void wake();
    // GUI thread: runs the tasks queued so far, in posting order.
    void runQueued();

    std::mutex mutex_;
    std::deque<std::function<void()>> queued_;  // guarded by mutex_
    int wakeFd_ = -1;                           // the eventfd, or -1 when none could be made
    // Watches the eventfd (or receives the posted wake-ups) on the GUI thread.
    std::unique_ptr<Context> context_;
};

// Repeating timers on the GUI thread's event loop, one QTimer each.
class QtTimerScheduler final : public TimerScheduler {
public:
    // GUI thread only. The first tick comes no earlier than `interval` (at least 1 ms) after this
    // call. The returned handle may be invalidated or destroyed from inside its own tick.
    std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override;
};

// Descriptor watches on the GUI thread's event loop, one QSocketNotifier each.
class QtDescriptorWatcher final : public DescriptorWatcher {
public:
    // GUI thread only.
    std::unique_ptr<DescriptorWatch> watchReadable(int fd, std::function<void()> readable) override;
};

}  // namespace lecternix
