#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/main_thread.h"

namespace lecternix::load {

// A main thread for tests: tasks posted from any thread wait in a queue until the test's own
// thread runs them with `pumpUntil`, one at a time and in posting order.
class PumpedMainThread : public MainThreadExecutor {
public:
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        posted_.notify_one();
    }

    // Runs posted tasks until `done()` holds (checked before each wait) or `timeout` passes.
    // Returns whether `done()` held.
    template <typename Predicate>
    bool pumpUntil(Predicate done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done()) return true;
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) {
                    return done();
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    // Runs whatever is posted during `period`.
    void pumpFor(std::chrono::milliseconds period) {
        pumpUntil([] { return false; }, period);
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace lecternix::load
