#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "relay/client_address.h"
#include "relay/relay_limits.h"

namespace lecternix::relay {

inline constexpr char kRelayProgramName[] = "lecternix-relay";

// Where the relay keeps its rooms.
// Redis at `host`:`port`; a cluster's further nodes, to start from when that one is down, after.
struct RedisAddress {
    std::string host;
    std::uint16_t port = 6379;
    std::vector<std::pair<std::string, std::uint16_t>> further = {};
    // Every node named, the first first.
    std::vector<std::pair<std::string, std::uint16_t>> all() const {
        std::vector<std::pair<std::string, std::uint16_t>> nodes = {{host, port}};
        nodes.insert(nodes.end(), further.begin(), further.end());
        return nodes;
    }
};
struct MemoryStoreChoice {};
using StoreChoice = std::variant<MemoryStoreChoice, RedisAddress>;

struct RelayOptions {
    std::string listenHost = "127.0.0.1";  // an IPv4 or IPv6 address, without brackets
    std::uint16_t listenPort = 8800;       // 0: any free port
    std::string publicOrigin;  // "": the listen origin; else normalised (normalizedOrigin)
    std::vector<AddressRange> trustedProxies;
    StoreChoice store;
    unsigned threads = 0;  // 0: one per core of the process's affinity mask
    unsigned maxConnectionsPerAddress = kDefaultConnectionsPerAddress;
    // The relay's memory ceiling in bytes (--max-memory); 0: the process's own (its cgroup's
    // memory.max or RLIMIT_AS), if any. The memory store's live rooms are held within it
    // (roomsWithinMemory).
    std::uint64_t maxMemoryBytes = 0;
    RelayLimits limits;
    std::string keySecretFile;  // "": a random secret of this process's own
};

// What to do instead of running: print `out` or `error` and exit with `code`.
struct RelayExit {
    int code = 0;
    std::string out;
    std::string error;
};

using RelayCommandLine = std::variant<RelayOptions, RelayExit>;

// Reads the arguments after the program name. Never throws.
RelayCommandLine parseRelayCommandLine(const std::vector<std::string>& arguments);

// "http://127.0.0.1:8800", "http://[::1]:8800": the origin of a listen address, normalised
// ("http://127.0.0.1" for port 80).
std::string listenOrigin(const std::string& host, std::uint16_t port);

}  // namespace lecternix::relay
