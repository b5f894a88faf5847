#pragma once

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "loopback_listener.h"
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
            port_ = 0;
            if (const auto range = lecternix::testing::reserveFreeRange(1); !range.empty()) {
                port_ = range.front().port();
            }  // the blocker lets the port go here, before redis-server binds it
            if (port_ != 0) start();
        }
    }

    // True once it answers PING.
    bool ready() const { return answering_; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    void start() {
        process_ = ChildProcess::start(std::vector<std::string>{
            redisServerProgram(), "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
            "", "--appendonly", "no", "--daemonize", "no", "--logfile", "/dev/null", "--databases",
            "1"});
        answering_ = false;
        for (int i = 0; i < 250 && process_ && process_->running(); ++i) {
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
    void freeze() {
        if (process_) process_->signal(SIGSTOP);
    }
    void thaw() {
        if (process_) process_->signal(SIGCONT);
    }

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
    std::optional<ChildProcess> process_;
    bool answering_ = false;
};

// A stand-in for an old Redis on 127.0.0.1 and a port of the kernel's choosing: every request
// is answered with INFO server's text naming `version`. Its thread ends with the object.
class FakeRedis {
public:
    explicit FakeRedis(std::string version) : version_(std::move(version)) {
        const LoopbackListener listener = listenOnLoopback(16);
        if (listener.fd < 0) return;
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeRedis() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    // One client at a time; each read of a request is answered once.
    void serve() {
        const std::string info =
            "# Server\r\nredis_version:" + version_ + "\r\nredis_mode:standalone\r\n";
        const std::string reply = "$" + std::to_string(info.size()) + "\r\n" + info + "\r\n";
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            for (int reads = 0; reads < 100 && !stopping_; ++reads) {
                pollfd incoming{client, POLLIN, 0};
                if (::poll(&incoming, 1, 50) <= 0) continue;
                char chunk[1024];
                if (::recv(client, chunk, sizeof chunk, 0) <= 0) break;
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    const std::string version_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

}  // namespace lecternix::relay::test
