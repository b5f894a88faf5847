// lecternix-relay: the cloud relay that receivers poll and phones command.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "relay/memory_room_store.h"
#include "relay/redis_cluster_room_store.h"
#include "relay/redis_room_store.h"
#include "relay/relay_handler.h"
#include "relay/relay_http_server.h"
#include "relay/relay_options.h"
#include "relay/room_keys.h"

namespace {

using namespace lecternix::relay;

// The memory this process may have: the smaller of its cgroup's memory.max (cgroup v2) and its
// RLIMIT_AS, 0 when neither is set.
std::uint64_t memoryLimitOfProcess() {
    std::uint64_t limit = 0;
    const auto take = [&](std::uint64_t bytes) {
        if (bytes != 0 && (limit == 0 || bytes < limit)) limit = bytes;
    };
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        take(space.rlim_cur);
    }
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
        std::uint64_t bytes = 0;
        if (max >> bytes) take(bytes);  // "max" reads as no number: no limit
    }
    return limit;
}

std::unique_ptr<RoomStore> makeStore(const RelayOptions& options, const RelayHttpServer& server,
                                     RoomKeys keys, bool cluster) {
    if (const auto* redis = std::get_if<RedisAddress>(&options.store); redis && cluster) {
        return std::make_unique<RedisClusterRoomStore>(*redis, options.limits, server.contexts(),
                                                       std::move(keys));
    }
    if (const auto* redis = std::get_if<RedisAddress>(&options.store)) {
        return std::make_unique<RedisRoomStore>(*redis, options.limits, server.contexts(),
                                                std::move(keys));
    }
    // Rooms are held within the memory ceiling, so a create is refused (503) before an
    // allocation could fail.
    RelayLimits limits = options.limits;
    const std::uint64_t memory =
        options.maxMemoryBytes != 0 ? options.maxMemoryBytes : memoryLimitOfProcess();
    if (memory != 0) limits.maxRooms = std::min(limits.maxRooms, roomsWithinMemory(memory));
    return std::make_unique<MemoryRoomStore>(limits, &MemoryRoomStore::Clock::now, std::move(keys));
}

// None when the relay must not start on this Redis (it said why on stderr), else whether it is
// a cluster. A server that cannot be reached yet is only reported, and taken as one server: the
// store connects once it answers.
std::optional<bool> redisUsable(const RedisAddress& redis) {
    const std::string where = redis.host + ":" + std::to_string(redis.port);
    const RedisServerCheck check = checkRedisServer(redis);
    if (!check.reached) {
        std::fprintf(stderr, "%s: cannot reach Redis at %s yet; answering 503 until it answers\n",
                     kRelayProgramName, where.c_str());
    } else if (check.problem) {
        std::fprintf(stderr, "%s: cannot use Redis at %s: %s\n", kRelayProgramName, where.c_str(),
                     check.problem->c_str());
        return std::nullopt;
    }
    return check.cluster;
}

// The cores this process may run on (its affinity mask, as taskset or a cgroup's cpuset set
// it), at least one.
unsigned usableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) {
        return std::max(1U, std::thread::hardware_concurrency());
    }
    return std::max(1, CPU_COUNT(&cores));
}

int run(const RelayOptions& options) {
    bool cluster = false;
    if (const auto* redis = std::get_if<RedisAddress>(&options.store)) {
        const std::optional<bool> usable = redisUsable(*redis);
        if (!usable) return 1;
        cluster = *usable;
    }
    RoomKeys keys;
    if (!options.keySecretFile.empty()) {
        std::variant<RoomKeys, std::string> loaded = loadRoomKeys(options.keySecretFile);
        if (const auto* problem = std::get_if<std::string>(&loaded)) {
            std::fprintf(stderr, "%s: %s\n", kRelayProgramName, problem->c_str());
            return 1;
        }
        keys = std::get<RoomKeys>(std::move(loaded));
    }
    const unsigned threads = options.threads != 0 ? options.threads : usableCores();
    // Teardown, in this order: runUntilSignal stops the I/O threads and then every session
    // (held requests freed while the handler still exists, sockets closed); the handler ends
    // (it stops being the store's change listener); the store ends while the contexts do not
    // run (replies it still delivers go to stopped sessions, or are posted to contexts that no
    // longer run and are dropped with them); the server last, contexts before its registry.
    std::unique_ptr<RoomStore> store;
    const ConnectionCaps caps = connectionCapsOfProcess();
    RelayHttpServer server(RelayServerSettings{threads, options.maxConnectionsPerAddress,
                                               options.trustedProxies, caps.connections,
                                               caps.held});
    const auto bound = server.listen(options.listenHost, options.listenPort);
    if (const auto* error = std::get_if<std::string>(&bound)) {
        std::fprintf(stderr, "%s: %s\n", kRelayProgramName, error->c_str());
        return 1;
    }
    const std::string ownOrigin = listenOrigin(options.listenHost, std::get<std::uint16_t>(bound));
    store = makeStore(options, server, std::move(keys), cluster);
    RelayHandlerSettings settings{options.publicOrigin.empty() ? ownOrigin : options.publicOrigin,
                                  ownOrigin, options.trustedProxies,
                                  static_cast<unsigned>(options.limits.window.count())};
    // The handler is the store's change listener until it ends, before the store does.
    auto handler =
        std::make_unique<const RelayHandler>(std::move(settings), *store, server.timers());
    std::printf("lecternix-relay listening on %s (public origin %s, %s store)\n", ownOrigin.c_str(),
                options.publicOrigin.empty() ? ownOrigin.c_str() : options.publicOrigin.c_str(),
                std::holds_alternative<RedisAddress>(options.store) ? "redis" : "memory");
    std::fflush(stdout);
    server.runUntilSignal(*handler);
    handler.reset();
    store.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // hiredis writes to Redis with write(), not MSG_NOSIGNAL: a Redis that closes a connection
    // the relay is still writing to must give EPIPE and a reconnect, not end every room's relay.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const RelayCommandLine parsed = parseRelayCommandLine(arguments);
    if (const auto* exit = std::get_if<RelayExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->error.c_str(), stderr);
        return exit->code;
    }
    return run(std::get<RelayOptions>(parsed));
}
