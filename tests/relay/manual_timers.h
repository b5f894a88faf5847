/*
 * Lets tests run the relay's timeouts without waiting. start adds an entry due at the clock plus
 * the delay and returns a function that stops it; advance sets the clock first, then takes due
 * entries out and runs them one by one, the earliest first. running counts what is left.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/relay_handler.h"

namespace lecternix::relay::test {

// Timers that fire only when the test moves their clock, on the test's thread.
class ManualTimers final : public RelayTimers {
public:
    std::function<void()> start(std::chrono::milliseconds delay,
                                std::function<void()> fire) override {
        auto timer = std::make_shared<Timer>(Timer{now_ + delay, std::move(fire), false});
        std::lock_guard lock(mutex_);
        timers_.push_back(timer);
        // Holds the entry weakly, so a call after the timer fired, or a second call, does nothing.
        // It must not be called once this object is gone.
        return [this, weak = std::weak_ptr<Timer>(timer)] {
            std::lock_guard lock(mutex_);
            if (const auto timer = weak.lock()) timer->stopped = true;
        };
    }

    // Moves the clock on and fires every timer now due, in the order they are due.
    void advance(std::chrono::milliseconds by) {
        now_ += by;
        for (;;) {
            std::function<void()> fire;
            {
                std::lock_guard lock(mutex_);
                std::erase_if(timers_, [](const auto& timer) { return timer->stopped; });
                auto due = timers_.end();
                for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                    if ((*it)->due <= now_ && (due == timers_.end() || (*it)->due < (*due)->due)) {
                        due = it;
                    }
                }
                if (due == timers_.end()) return;
                fire = std::move((*due)->fire);
                timers_.erase(due);
            }
            // Run without the lock, since the callback may start or stop timers, which locks the
            // same mutex.
            fire();
        }
    }

    // Timers neither fired nor stopped.
    std::size_t running() {
        std::lock_guard lock(mutex_);
        std::erase_if(timers_, [](const auto& timer) { return timer->stopped; });
        return timers_.size();
    }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> fire;
        bool stopped;
    };
    std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace lecternix::relay::test
