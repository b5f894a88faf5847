#pragma once

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "relay_process.h"
#include "support/free_ports.h"

namespace lecternix::relay::test {

// The redis-server program found on PATH, or "" when it is not installed.
inline std::string redisServerProgram() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
        std::string candidate = std::string(folder) + "/redis-server";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A private redis-server on 127.0.0.1 and a free port, without persistence, ended by its PID.
// `start` again on the same port after `stop` brings it back empty.
class RedisProcess {
public:
    RedisProcess() {
        for (int attempt = 0; attempt < 5 && !ready(); ++attempt) {
            const auto range = lecternix::testing::reserveFreeRange(1);
            port_ = range.empty() ? 0 : range.front().port();
            if (port_ != 0) start();
        }
    }

    // True once it answers PING.
    bool ready() const { return answering_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    void start() {
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            redisServerProgram(), "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
            "", "--appendonly", "no", "--daemonize", "no", "--logfile", "/dev/null", "--databases",
            "1"});
        answering_ = false;
        for (int i = 0; i < 250 && process_->running(); ++i) {
            if (ping()) {
                answering_ = true;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void stop() {
        process_.reset();
        answering_ = false;
    }

    // Freezes or thaws it: while frozen its connections stay open and nothing is answered.
    void freeze() { process_->signal(SIGSTOP); }
    void thaw() { process_->signal(SIGCONT); }

private:
    bool ping() const {
        redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeval{0, 200000});
        bool ok = false;
        if (context != nullptr && context->err == 0) {
            auto* reply = static_cast<redisReply*>(redisCommand(context, "PING"));
            ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
            if (reply != nullptr) freeReplyObject(reply);
        }
        if (context != nullptr) redisFree(context);
        return ok;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    bool answering_ = false;
};

}  // namespace lecternix::relay::test
