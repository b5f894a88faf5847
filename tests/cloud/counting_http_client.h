#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/http_client.h"

namespace lecternix::testing {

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
        inner_->send(std::move(request), [this, handler = std::move(handler)](HttpReply reply) {
            handler(std::move(reply));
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
