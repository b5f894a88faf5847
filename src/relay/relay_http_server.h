#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/relay_handler.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix::relay {

// The relay's HTTP/1.1 server on Boost.Beast: one io_context and one thread per I/O thread, one
// acceptor handing each new connection to the next context in turn. Connections are kept alive,
// TCP_NODELAY, idle ones end after 30 s; heads over 8 KiB get 431 and bodies over 1 KiB 413.
// The handler is called on the connection's I/O thread; its reply may come from any thread.
class RelayHttpServer {
public:
    explicit RelayHttpServer(unsigned threads);
    ~RelayHttpServer();
    RelayHttpServer(const RelayHttpServer&) = delete;
    RelayHttpServer& operator=(const RelayHttpServer&) = delete;

    // Binds and listens on `host` (an IP address) and `port` (0: any free one). The bound port,
    // or a one-line error.
    std::variant<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port);

    // The I/O contexts, one per I/O thread; they live as long as the server and run only
    // within `runUntilSignal`.
    std::vector<boost::asio::io_context*> contexts() const;

    // Serves with `handler` until SIGINT or SIGTERM, then stops every I/O thread and returns.
    // `handler` must outlive the server object, because replies may still arrive for
    // connections until the server is destroyed.
    void runUntilSignal(const RelayHandler& handler);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lecternix::relay
