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

namespace lecternix::relay {

struct RelayServerSettings {
    unsigned threads = 1;  // I/O threads, at least one
    // Open connections per peer address (limitKeyOf: an IPv6 peer by its /64); a connection
    // beyond them is closed at once. Peers in `trustedProxies` are exempt.
    unsigned maxConnectionsPerAddress = kDefaultConnectionsPerAddress;
    std::vector<AddressRange> trustedProxies;
};

// The relay's HTTP/1.1 server on Boost.Beast: one io_context and one thread per I/O thread, one
// acceptor handing each new connection to the next context in turn. Connections are kept alive,
// TCP_NODELAY; a new one has 5 s for its first request, idle ones end after 30 s, a request
// waiting for its answer (a held read) is never timed out. Heads over 8 KiB get 431, bodies over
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

    // Timers on the server's I/O threads, for the handler's held answers; they fire only while
    // the server runs.
    RelayTimers& timers();

    // Serves with `handler` until SIGINT or SIGTERM or stop(), then stops every I/O thread and
    // returns.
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
