#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "relay/relay_handler.h"

namespace lecternix::relay {

// The relay's HTTP/1.1 server on Boost.Beast: one io_context and one thread per I/O thread, one
// acceptor handing each new connection to the next context in turn. Connections are kept alive,
// TCP_NODELAY, idle ones end after 30 s (not while the handler holds their request); heads over
// 8 KiB get 431 and bodies over the limit 413. The handler is called on the connection's I/O
// thread; its reply may come from any thread. A client that closes its connection while the
// handler holds its request cancels the request.
class RelayHttpServer {
public:
    explicit RelayHttpServer(unsigned threads);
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
