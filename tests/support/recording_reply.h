#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan/lan_http_server.h"

namespace lecternix::testing {

// The way back of a command in a test: records every answer it gets (there must be one). Any
// thread.
class RecordingReply : public CommandReply {
public:
    void answer(std::string response) override {
        const std::lock_guard lock(mutex_);
        answers_.push_back(std::move(response));
    }

    std::vector<std::string> answers() const {
        const std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> answers_;
};

}  // namespace lecternix::testing
