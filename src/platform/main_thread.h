#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace lecternix {

// Hands work to the main thread, which owns all receiver state and the window.
class MainThreadExecutor {
public:
    virtual ~MainThreadExecutor() = default;

    // Callable from any thread. The task runs later on the main thread, never inside this call,
    // and after every task posted before it.
    virtual void post(std::function<void()> task) = 0;
};

// A repeating main-thread timer. Destroying the handle stops it as `invalidate` does.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;

    // No tick runs after this returns.
    virtual void invalidate() = 0;
};

class TimerScheduler {
public:
    virtual ~TimerScheduler() = default;

    // Main thread only. `tick` runs on the main thread, first one interval after this call and
    // then about once per interval, until the returned timer is invalidated or destroyed.
    virtual std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                              std::function<void()> tick) = 0;
};

// A watch of one descriptor; destroying it ends the watch, also from inside its own callback.
class DescriptorWatch {
public:
    virtual ~DescriptorWatch() = default;
};

// Watches descriptors on the main thread's event loop.
class DescriptorWatcher {
public:
    virtual ~DescriptorWatcher() = default;

    // Main thread. `readable` runs on the main thread each time `fd` is readable or hung up,
    // until the returned watch is destroyed; `fd` must stay open until then.
    virtual std::unique_ptr<DescriptorWatch> watchReadable(int fd,
                                                           std::function<void()> readable) = 0;
};

// The main thread's event loop as a keyboard backend reaches it, to watch its own connection
// and to retry one that was lost. Both must outlive the backend.
struct MainLoop {
    DescriptorWatcher& descriptors;
    TimerScheduler& timers;
};

}  // namespace lecternix
