#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QObject>

#include "platform/main_thread.h"

namespace lecternix {

// Runs posted tasks on the thread of the Qt application object (the GUI thread).
// Construct and destroy it on that thread, after the QCoreApplication exists. Tasks still queued
// when it is destroyed are dropped without running.
class QtMainThreadExecutor final : public MainThreadExecutor {
public:
    QtMainThreadExecutor();
    ~QtMainThreadExecutor() override;

    QtMainThreadExecutor(const QtMainThreadExecutor&) = delete;
    QtMainThreadExecutor& operator=(const QtMainThreadExecutor&) = delete;

    // Any thread. Queues `task` as an event for the GUI thread's event loop; it never runs
    // inside this call. `task` must not throw.
    void post(std::function<void()> task) override;

private:
    // Receives the posted tasks as events on the GUI thread.
    std::unique_ptr<QObject> context_;
};

// Repeating timers on the GUI thread's event loop, one QTimer each.
class QtTimerScheduler final : public TimerScheduler {
public:
    // GUI thread only. The first tick comes no earlier than `interval` (at least 1 ms) after this
    // call. The returned handle may be invalidated or destroyed from inside its own tick.
    std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override;
};

}  // namespace lecternix
