#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/client_address.h"
#include "relay/relay_handler.h"
#include "relay/relay_limits.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix::relay {

struct RelayServerSettings {
    unsigned threads = 1;  // I/O threads, at least one
    // Open connections per peer address (limitKeyOf: an IPv6 peer by its /64); a connection
    // beyond them is closed at once. Peers in `trustedProxies` are exempt.
    unsigned maxConnectionsPerAddress = kDefaultConnectionsPerAddress;
    std::vector<AddressRange> trustedProxies;
    // Connections open at once, and requests held at once, at most (connectionCapsOfProcess
    // gives them for the descriptor limit). At the connection cap a new connection sheds an
    // idle one, a read held by PIN alone, or one without a request yet; past the held cap a
    // new held request sheds a read held by PIN alone, or gets 503 with Retry-After itself.
    std::size_t maxConnections = 60'000;
    std::size_t maxHeldRequests = 45'000;
};

struct ConnectionCaps {
    std::size_t connections = 0;
    std::size_t held = 0;
};
// For `descriptors` (RLIMIT_NOFILE): connections leave an eighth, at least
// kMinDescriptorHeadroom, for Redis, the listener and the process's own files; held requests
// take three quarters of the connections, so a phone's command always finds one.
ConnectionCaps connectionCapsFor(std::uint64_t descriptors);
// The caps for this process's soft descriptor limit now.
ConnectionCaps connectionCapsOfProcess();

// The relay's HTTP/1.1 server on Boost.Beast: one io_context and one thread per I/O thread, one
// acceptor handing each new connection to the next context in turn. Connections are kept alive,
// TCP_NODELAY; a new one has 5 s for its first request, idle ones end after 30 s, a request
// waiting for its answer (a held read) is never timed out, but connections and held requests
// are capped (RelayServerSettings). Heads over 8 KiB get 431, bodies over
// the limit 413; a Transfer-Encoding other than chunked alone gets 400 and the connection
// closed. Targets in absolute form are read as their path and query; HEAD is answered with the
// GET's head. The handler is called on the connection's I/O thread; its reply may come from any
// thread. A client that closes its connection while the handler holds its request cancels the
// request.
class RelayHttpServer {
public:
    explicit RelayHttpServer(RelayServerSettings settings);
    ~RelayHttpServer();
    RelayHttpServer(const RelayHttpServer&) = delete;
    RelayHttpServer& operator=(const RelayHttpServer&) = delete;

    // Binds and listens on `host` (an IP address) and `port` (0: any free one). The bound port,
    // or a one-line error.
    std::variant<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port);

    // The I/O contexts, one per I/O thread; they live as long as the server and run only
    // within `runUntilSignal`.
    std::vector<boost::asio::io_context*> contexts() const;

    // Timers on the server's I/O threads, for the handler's held answers; they fire only while
    // the server runs.
    RelayTimers& timers();

    // Serves with `handler` until SIGINT or SIGTERM or stop(), then stops every I/O thread,
    // frees every held request and closes every connection, and returns: `handler` is not
    // called after that.
    // `handler` must outlive the server object, because replies may still arrive for
    // connections until the server is destroyed.
    void runUntilSignal(const RelayHandler& handler);
    // Ends runUntilSignal; from any thread, also before it started.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lecternix::relay
