/*
 * Finds a port for the server by trying one after another, and connects the listener's events to
 * it. A refused listener is noticed at once, a failed one later through its state handler, and
 * both lead to the next port or to the report that none was free. Handlers hold the server weakly,
 * and results for the caller are posted to the main thread.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "lan/lan_http_server.h"

namespace lecternix {

namespace {

// What one binding attempt needs once its listener reports a state. The listener's state handler
// owns it, and it owns the listener: the cycle lasts while the listener may still report, and
// the listener's `cancel` (on failure) breaks it by dropping the handler.
struct AttemptContext {
    std::weak_ptr<LanHttpServer> server;
    std::shared_ptr<NetworkListener> listener;
    std::uint16_t port = 0;
    LanHttpServer::StartCompletion completion;
    int attemptsLeft = 0;
};

// A next port exists only below 65535.
bool mayTryNext(std::uint16_t port, int attemptsLeft) {
    // The port check keeps `port + 1` from wrapping round to 0.
    return attemptsLeft > 0 && port < std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

void LanHttpServer::start(std::uint16_t preferredPort, StartCompletion completion,
                          NoFreePortHandler noFreePort) {
    // Stored before the first attempt, because that attempt can already end in `reportNoFreePort`.
    noFreePort_ = std::move(noFreePort);
    tryBind(preferredPort, kFurtherPortAttempts, std::move(completion));
}

void LanHttpServer::reportNoFreePort(std::uint16_t lastPort, int attemptsLeft) {
    // Recovers the first port from the attempts used up. With six further attempts, ending at 5006
    // with 0 left gives 5000; starting at 65533 stops at 65535 with 4 left, so 2 were used and the
    // first is again 65533.
    const int tried = kFurtherPortAttempts - attemptsLeft;
    const auto firstPort = static_cast<std::uint16_t>(lastPort - tried);
    mainThread_.post([weakServer = weak_from_this(), firstPort, lastPort] {
        const std::shared_ptr<LanHttpServer> server = weakServer.lock();
        if (server && server->noFreePort_) server->noFreePort_(firstPort, lastPort);
    });
}

void LanHttpServer::tryBind(std::uint16_t port, int attemptsLeft, StartCompletion completion) {
    // Without a network stack each attempt counts as refused, so the caller still gets the
    // no-free-port report.
    std::shared_ptr<NetworkListener> listener =
        network_ != nullptr ? network_->createListener(port) : nullptr;
    if (!listener) {
        if (mayTryNext(port, attemptsLeft)) {
            tryBind(static_cast<std::uint16_t>(port + 1), attemptsLeft - 1, std::move(completion));
        } else {
            reportNoFreePort(port, attemptsLeft);
        }
        return;
    }

    auto context = std::make_shared<AttemptContext>(
        AttemptContext{weak_from_this(), listener, port, std::move(completion), attemptsLeft});
    listener->setStateHandler([context](ListenerState state) {
        // Locking keeps the server alive while the handler runs; if it is already gone, nothing is
        // retried or reported.
        const std::shared_ptr<LanHttpServer> server = context->server.lock();
        if (!server) return;
        if (state == ListenerState::Failed) {
            context->listener->cancel();
            if (mayTryNext(context->port, context->attemptsLeft)) {
                server->tryBind(static_cast<std::uint16_t>(context->port + 1),
                                context->attemptsLeft - 1, context->completion);
            } else {
                server->reportNoFreePort(context->port, context->attemptsLeft);
            }
            return;
        }
        // The port is stored before the completion is posted, since the completion reads it back
        // through `port()`. The requested port stands in when the listener cannot tell its own.
        server->port_.store(context->listener->boundPort().value_or(context->port));
        server->mainThread_.post([weakServer = context->server, completion = context->completion] {
            const std::shared_ptr<LanHttpServer> current = weakServer.lock();
            if (current && completion) completion(current->port());
        });
    });
    listener->setNewConnectionHandler(
        [weakServer = weak_from_this()](std::shared_ptr<NetworkConnection> connection) {
            if (const std::shared_ptr<LanHttpServer> server = weakServer.lock()) {
                server->handleConnection(std::move(connection));
            }
        });
    // Kept before starting, so the destructor can cancel it; both handlers are also in place by
    // then, so no early event is missed.
    listener_ = listener;
    listener->start();
}

}  // namespace lecternix
