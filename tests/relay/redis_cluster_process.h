#pragma once

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis_process.h"
#include "support/free_ports.h"

namespace lecternix::relay::test {

// One answer of a redis-server on 127.0.0.1:`port` to `argv`, none when it cannot be asked;
// the reply is freed by the caller through the deleter.
struct RedisReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

inline RedisReplyPtr askRedis(std::uint16_t port, const std::vector<std::string>& argv) {
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{0, 500000});
    RedisReplyPtr reply;
    if (context != nullptr && context->err == 0 &&
        redisSetTimeout(context, timeval{2, 0}) == REDIS_OK) {
        std::vector<const char*> args;
        std::vector<std::size_t> lengths;
        for (const std::string& arg : argv) {
            args.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        reply.reset(static_cast<redisReply*>(
            redisCommandArgv(context, static_cast<int>(args.size()), args.data(), lengths.data())));
    }
    if (context != nullptr) redisFree(context);
    return reply;
}

// Six private redis-server processes on loopback made into a Redis Cluster of three primaries
// with a replica each (redis-cli --cluster create), without persistence, each in a temporary
// folder of its own that goes with the object. Every port and its bus port (port + 10000) was
// free when chosen. Fails over fast (cluster-node-timeout 1000) and serves the covered slots
// while one is not (cluster-require-full-coverage no). The processes end by their PIDs with the
// object. Replicas synchronise at once (repl-diskless-sync-delay 0), and the cluster is ready
// once every replica has.
class RedisClusterProcess {
public:
    static constexpr std::size_t kNodes = 6;

    RedisClusterProcess() {
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            stopAll();
            if (!choosePorts()) continue;
            ready_ = startAll() && create() && waitUntilOk(std::chrono::seconds(20)) &&
                     waitForReplicas(std::chrono::seconds(20));
        }
    }
    ~RedisClusterProcess() {
        stopAll();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    RedisClusterProcess(const RedisClusterProcess&) = delete;
    RedisClusterProcess& operator=(const RedisClusterProcess&) = delete;

    // True once every node says cluster_state:ok.
    bool ready() const { return ready_; }
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    // "redis://127.0.0.1:P1,127.0.0.1:P2,..." naming every node, as --store takes it.
    std::string seedUrl() const {
        std::string url = "redis://";
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            url += (i == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(ports_[i]);
        }
        return url;
    }

    // CLUSTER KEYSLOT of `key`, asked of a live node; -1 when none answers.
    long long slotOf(const std::string& key) const {
        for (const std::uint16_t port : livePorts()) {
            const RedisReplyPtr reply = askRedis(port, {"CLUSTER", "KEYSLOT", key});
            if (reply && reply->type == REDIS_REPLY_INTEGER) return reply->integer;
        }
        return -1;
    }

    // The port of the primary serving `key`'s slot, as a live node's CLUSTER SHARDS tells it;
    // 0 when no node serves it.
    std::uint16_t primaryFor(const std::string& key) const {
        const long long slot = slotOf(key);
        if (slot < 0) return 0;
        for (const std::uint16_t port : livePorts()) {
            const RedisReplyPtr reply = askRedis(port, {"CLUSTER", "SLOTS"});
            if (!reply || reply->type != REDIS_REPLY_ARRAY) continue;
            for (std::size_t i = 0; i < reply->elements; ++i) {
                const redisReply* range = reply->element[i];
                if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
                if (slot < range->element[0]->integer || slot > range->element[1]->integer) {
                    continue;
                }
                const redisReply* primary = range->element[2];
                if (primary->type == REDIS_REPLY_ARRAY && primary->elements >= 2) {
                    return static_cast<std::uint16_t>(primary->element[1]->integer);
                }
            }
            return 0;
        }
        return 0;
    }

    // The ports that are primaries now, as CLUSTER NODES of a live node tells it.
    std::vector<std::uint16_t> primaries() const {
        std::vector<std::uint16_t> found;
        for (const std::uint16_t port : livePorts()) {
            if (!isPrimary(port)) continue;
            found.push_back(port);
        }
        return found;
    }

    // Ends the node on `port` with SIGKILL (it stays down); false when it is not one of ours.
    bool kill(std::uint16_t port) {
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i] == port && processes_[i]) {
                processes_[i]->signal(SIGKILL);
                processes_[i].reset();
                return true;
            }
        }
        return false;
    }

    // Waits until a replica of the killed primary `port` has taken its slots (the node serving
    // `key` answers as a primary and is another) and every live node says cluster_state:ok.
    // The new primary's port, or 0 after `limit`.
    std::uint16_t waitForPromotion(const std::string& key, std::uint16_t killed,
                                   std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::uint16_t now = primaryFor(key);
            if (now != 0 && now != killed && isPrimary(now) &&
                waitUntilOk(std::chrono::milliseconds(0))) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // True once every live node says cluster_state:ok, polled until `limit`.
    bool waitUntilOk(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            bool all = true;
            for (const std::uint16_t port : livePorts()) {
                const RedisReplyPtr reply = askRedis(port, {"CLUSTER", "INFO"});
                all = all && reply && reply->type == REDIS_REPLY_STRING &&
                      std::string_view(reply->str, reply->len).find("cluster_state:ok") !=
                          std::string_view::npos;
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

private:
    // A replica takes over only once it has synchronised with its primary.
    bool waitForReplicas(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            std::size_t synced = 0;
            for (const std::uint16_t port : livePorts()) {
                const RedisReplyPtr reply = askRedis(port, {"INFO", "replication"});
                if (!reply || reply->type != REDIS_REPLY_STRING) continue;
                const std::string_view info(reply->str, reply->len);
                if (info.find("role:slave") != std::string_view::npos &&
                    info.find("master_link_status:up") != std::string_view::npos) {
                    ++synced;
                }
            }
            if (synced == kNodes / 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    std::vector<std::uint16_t> livePorts() const {
        std::vector<std::uint16_t> live;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (processes_[i]) live.push_back(ports_[i]);
        }
        return live;
    }

    static bool isPrimary(std::uint16_t port) {
        const RedisReplyPtr reply = askRedis(port, {"ROLE"});
        return reply && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
               reply->element[0]->type == REDIS_REPLY_STRING &&
               std::string_view(reply->element[0]->str, reply->element[0]->len) == "master";
    }

    // Six consecutive free ports whose bus ports are free too; both ranges stay clear of the
    // kernel's ephemeral range, as reserveFreeRange's do.
    bool choosePorts() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::vector<lecternix::testing::PortBlocker> range =
                lecternix::testing::reserveFreeRange(kNodes);
            if (range.empty()) return false;
            if (range.front().port() + 10000 + kNodes > 32768) continue;
            std::vector<lecternix::testing::PortBlocker> bus;
            for (const auto& blocker : range) {
                bus.emplace_back(static_cast<std::uint16_t>(blocker.port() + 10000));
                if (!bus.back().holds()) break;
            }
            if (bus.size() != kNodes || !bus.back().holds()) continue;
            ports_.clear();
            for (const auto& blocker : range) ports_.push_back(blocker.port());
            return true;  // the blockers let the ports go here, before the servers bind them
        }
        return false;
    }

    bool startAll() {
        if (folder_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "lecternix-cluster-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) return false;
            folder_ = pattern;
        }
        processes_.resize(kNodes);
        for (std::size_t i = 0; i < kNodes; ++i) {
            const std::filesystem::path dir = folder_ / std::to_string(ports_[i]);
            std::filesystem::create_directories(dir);
            processes_[i] =
                ChildProcess::start(std::vector<std::string>{redisServerProgram(),
                                                             "--port",
                                                             std::to_string(ports_[i]),
                                                             "--bind",
                                                             "127.0.0.1",
                                                             "--dir",
                                                             dir.string(),
                                                             "--cluster-enabled",
                                                             "yes",
                                                             "--cluster-config-file",
                                                             "nodes.conf",
                                                             "--cluster-node-timeout",
                                                             "1000",
                                                             "--cluster-require-full-coverage",
                                                             "no",
                                                             "--repl-diskless-sync-delay",
                                                             "0",
                                                             "--appendonly",
                                                             "no",
                                                             "--save",
                                                             "",
                                                             "--daemonize",
                                                             "no",
                                                             "--logfile",
                                                             (dir / "log").string()});
            if (!processes_[i]) return false;
        }
        for (const std::uint16_t port : ports_) {
            bool up = false;
            for (int i = 0; i < 250 && !up; ++i) {
                const RedisReplyPtr reply = askRedis(port, {"PING"});
                up = reply && reply->type == REDIS_REPLY_STATUS;
                if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!up) return false;
        }
        return true;
    }

    bool create() {
        std::vector<std::string> argv = {redisCliProgram(), "--cluster", "create"};
        for (const std::uint16_t port : ports_) argv.push_back("127.0.0.1:" + std::to_string(port));
        for (const char* arg : {"--cluster-replicas", "1", "--cluster-yes"}) argv.emplace_back(arg);
        std::optional<ChildProcess> cli = ChildProcess::start(argv);
        if (!cli) return false;
        while (cli->readLine(std::chrono::seconds(30))) {
        }
        for (int i = 0; i < 250 && cli->running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cli->stop() == 0;
    }

    void stopAll() {
        for (auto& process : processes_) process.reset();
        processes_.clear();
    }

    static std::string redisCliProgram() {
        std::string server = redisServerProgram();
        return server.substr(0, server.rfind('/') + 1) + "redis-cli";
    }

    std::filesystem::path folder_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::optional<ChildProcess>> processes_;
    bool ready_ = false;
};

}  // namespace lecternix::relay::test
