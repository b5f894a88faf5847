/*
 * Wires the receiver's parts together and carries their workers' events to the main thread.
 * `start` hands the port binder its callbacks: a bound port is stored at once and reported by a
 * posted task, and an accepted connection goes to `serveConnection` with pointers to this server's
 * own parts. Callbacks and tasks reach the server through a weak pointer locked at each use, so a
 * std::shared_ptr must own it before `start`.
 */
#include "lan/lan_http_server.h"

#include <utility>

#include "lan/access_token.h"
#include "lan/lan_connection.h"
#include "lan/port_binder.h"

namespace lecternix {

LanHttpServer::LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                             NetworkStack* network)
    : LanHttpServer(mainThread, trust, network, kReadTimeout) {}

// Members are initialized in the header's order, so `keyProfile_`, `slide_` and `pointer_` exist
// before the router and the queue are given them.
LanHttpServer::LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                             NetworkStack* network, std::chrono::milliseconds readTimeout)
    : mainThread_(mainThread),
      readTimeout_(readTimeout),
      pointer_(std::make_shared<PointerChannel>(mainThread)),
      router_(drawAccessToken(), trust, keyProfile_, *pointer_, slide_),
      commands_(std::make_shared<CommandQueue>(mainThread, keyProfile_, slide_)),
      binder_(std::make_shared<PortBinder>(network)) {
    // Runs while a connection holds the server; the posted task holds it only weakly.
    statusRead_ = [this] {
        // `exchange` returns the earlier value, so of two workers here together only the one that
        // gets false posts a task.
        if (!afterStatusRead_ || statusReadPending_.exchange(true)) return;
        mainThread_.post([weakServer = weak_from_this()] {
            const std::shared_ptr<LanHttpServer> server = weakServer.lock();
            if (!server) return;
            // Cleared before the callback, so a status read that comes while it runs can post a
            // further run.
            server->statusReadPending_.store(false);
            server->afterStatusRead_();
        });
    };
}

LanHttpServer::~LanHttpServer() = default;

void LanHttpServer::start(std::uint16_t preferredPort, StartCompletion completion,
                          NoFreePortHandler noFreePort) {
    const std::weak_ptr<LanHttpServer> weakServer = weak_from_this();
    binder_->start(
        preferredPort, kFurtherPortAttempts,
        {
            .bound =
                [weakServer, completion = std::move(completion)](std::uint16_t port) {
                    const std::shared_ptr<LanHttpServer> server = weakServer.lock();
                    if (!server) return;
                    // Stored before the post, so `port()` already answers with it when
                    // `completion` runs.
                    server->port_.store(port);
                    server->mainThread_.post([weakServer, completion] {
                        const std::shared_ptr<LanHttpServer> current = weakServer.lock();
                        if (current && completion) completion(current->port());
                    });
                },
            .noFreePort =
                [weakServer, noFreePort = std::move(noFreePort)](std::uint16_t firstPort,
                                                                 std::uint16_t lastPort) {
                    const std::shared_ptr<LanHttpServer> server = weakServer.lock();
                    if (!server) return;
                    server->mainThread_.post([weakServer, noFreePort, firstPort, lastPort] {
                        // Locked again because the server may go between the post and this run.
                        if (weakServer.lock() && noFreePort) noFreePort(firstPort, lastPort);
                    });
                },
            .connection =
                [weakServer](std::shared_ptr<NetworkConnection> connection) {
                    if (const std::shared_ptr<LanHttpServer> server = weakServer.lock()) {
                        server->handleConnection(std::move(connection));
                    }
                },
        });
}

void LanHttpServer::handleConnection(std::shared_ptr<NetworkConnection> connection) {
    serveConnection({weak_from_this(), &router_, commands_.get(), pointer_.get(), &statusRead_},
                    std::move(connection), readTimeout_);
}

}  // namespace lecternix
