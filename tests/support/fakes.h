#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyboard.h"
#include "platform/main_thread.h"

namespace lecternix::testing {

// A main-thread executor whose tasks run only when the test says so, on the test's thread.
// `post` and the waits may be called from any thread; `runAll` and `runOne` belong to the test's
// thread.
class ManualExecutor : public MainThreadExecutor {
public:
    // Notifies under the lock, so a waiter that then destroys the executor cannot race the call.
    void post(std::function<void()> task) override {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++postedCount_;
        posted_.notify_all();
    }

    // Tasks waiting to run.
    std::size_t pending() const {
        const std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    // Tasks posted since construction, run or not.
    std::size_t postedCount() const {
        const std::lock_guard lock(mutex_);
        return postedCount_;
    }

    // Waits until at least `count` tasks have been posted since construction; false on time-out.
    bool waitForPosted(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, timeout, [&] { return postedCount_ >= count; });
    }

    // Runs the oldest waiting task; false when there was none.
    bool runOne() {
        std::function<void()> task;
        {
            const std::lock_guard lock(mutex_);
            if (tasks_.empty()) return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

    // Waits up to `timeout` for a task and runs it; false when none came. For a test whose own
    // thread stands in for the main thread in a loop of its own.
    bool runNext(std::chrono::milliseconds timeout) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (!posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); })) return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

    // Runs tasks in posting order, including those posted meanwhile, until none is left.
    // Returns how many ran.
    std::size_t runAll() {
        std::size_t ran = 0;
        while (runOne()) ++ran;
        return ran;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    std::size_t postedCount_ = 0;
};

// A trust query with a settable answer that counts how often it was asked. Any thread.
class FakeTrust : public TrustQuery {
public:
    explicit FakeTrust(bool trusted = true) : trusted_(trusted) {}

    bool isTrusted() override {
        ++queries_;
        return trusted_.load();
    }

    void setTrusted(bool trusted) { trusted_.store(trusted); }
    int queries() const { return queries_.load(); }

private:
    std::atomic<bool> trusted_;
    std::atomic<int> queries_{0};
};

// A keyboard that records the keys it was asked to press instead of pressing them.
// `trusted` answers the trust query; `outcome` is what every press returns, except that a press
// of `missingKey` is KeyUnavailable. With `takesPressesOnAnyThread` it says it takes presses off
// the main thread (`pressKeysOnAnyThread`, recorded alike), naming the window where
// `namedWindow` says. With `movesPointer` it says it can move the pointer, and records each
// `movePointer`, answering `moveOutcome`. One thread at a time, except `isTrusted` and
// `canMovePointer`.
class RecordingKeyboard : public KeyboardService {
public:
    bool isTrusted() override {
        ++trustQueries;
        return trusted.load();
    }

    void requestPermission() override { ++permissionRequests; }
    void recheckPermission() override { ++permissionRechecks; }

    PressOutcome pressKey(Key key) override {
        pressed.push_back(key);
        return key == missingKey ? PressOutcome::KeyUnavailable : outcome;
    }

    std::vector<PressOutcome> pressKeys(std::span<const Key> keys) override {
        batches.emplace_back(keys.begin(), keys.end());
        return KeyboardService::pressKeys(keys);
    }

    bool pressesOnAnyThread() override { return takesPressesOnAnyThread; }
    PressesAndWindow pressKeysOnAnyThread(std::span<const Key> keys, bool askWindow) override {
        PressesAndWindow result{.outcomes = pressKeys(keys)};
        if (askWindow && namedWindow) {
            result.windowAsked = true;
            result.window = *namedWindow;
        }
        return result;
    }

    struct Move {
        int dx = 0;
        int dy = 0;
        bool operator==(const Move&) const = default;
    };
    PressOutcome movePointer(int dx, int dy) override {
        moves.push_back({dx, dy});
        return moveOutcome;
    }
    bool canMovePointer() override { return movesPointer.load(); }

    std::atomic<bool> trusted{true};
    std::atomic<int> trustQueries{0};
    std::atomic<bool> movesPointer{false};
    PressOutcome moveOutcome = PressOutcome::Sent;
    std::vector<Move> moves;     // every `movePointer`, in order
    int permissionRequests = 0;  // the user's requests, which may show a dialog
    int permissionRechecks = 0;  // the quiet looks of refused commands
    PressOutcome outcome = PressOutcome::Sent;
    std::optional<Key> missingKey;
    bool takesPressesOnAnyThread = false;
    // Set: presses on any thread name the focused window, with this title (none: no name).
    std::optional<std::optional<std::string>> namedWindow;
    std::vector<Key> pressed;  // every key asked for, also when the outcome was not Sent
    std::vector<std::vector<Key>> batches;  // the keys of each `pressKeys` call
};

}  // namespace lecternix::testing
