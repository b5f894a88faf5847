#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"

namespace lecternix::testing {

// Main-thread executor whose tasks run only when the test runs them, on the test's thread.
// Posting is safe from any thread.
class ManualExecutor : public MainThreadExecutor {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }

    // Runs the tasks queued now and those they post, in order; returns how many ran.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return ran;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            ++ran;
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Records key presses; access can be switched off.
class RecordingKeyboard : public KeyboardService {
public:
    bool isTrusted() override { return trusted.load(); }
    void requestPermission() override { ++permissionRequests; }
    PressOutcome pressKey(Key key) override {
        pressed.push_back(key);
        return PressOutcome::Sent;
    }

    std::atomic<bool> trusted{true};
    int permissionRequests = 0;
    std::vector<Key> pressed;
};

// Owns another client, forwards to it and counts finished replies, so that a test can wait until
// every reply handler (and the task it may have posted) is done.
class CountingHttpClient : public HttpClient {
public:
    explicit CountingHttpClient(std::unique_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
    // The inner client ends its open transfers while the counters still exist.
    ~CountingHttpClient() override { inner_.reset(); }

    void send(HttpRequest request, ReplyHandler handler) override {
        {
            std::lock_guard lock(mutex_);
            ++sent_;
        }
        inner_->send(std::move(request),
                     [this, handler = std::move(handler)](std::optional<std::string> body) {
                         handler(std::move(body));
                         std::lock_guard lock(mutex_);
                         ++finished_;
                         changed_.notify_all();
                     });
    }

    // Waits until `count` replies in all have been handled; false when `limit` passed first.
    bool waitForFinished(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
    }
    int sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    std::unique_ptr<HttpClient> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int sent_ = 0;
    int finished_ = 0;
};

}  // namespace lecternix::testing
