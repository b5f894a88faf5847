#include "lan/port_binder.h"

#include <limits>
#include <utility>

namespace lecternix {

namespace {

// What one binding attempt needs once its listener reports a state. The listener's state handler
// owns it, and it owns the listener: the cycle lasts while the listener may still report, and
// the listener's `cancel` (on failure) breaks it by dropping the handler.
struct AttemptContext {
    std::weak_ptr<PortBinder> binder;
    std::shared_ptr<NetworkListener> listener;
    std::uint16_t port = 0;
    int attemptsLeft = 0;
};

// A next port exists only below 65535.
bool mayTryNext(std::uint16_t port, int attemptsLeft) {
    return attemptsLeft > 0 && port < std::numeric_limits<std::uint16_t>::max();
}

}  // namespace

PortBinder::PortBinder(NetworkStack* network) : network_(network) {}

PortBinder::~PortBinder() {
    if (listener_) listener_->cancel();
}

void PortBinder::start(std::uint16_t preferredPort, int furtherAttempts, Handlers handlers) {
    furtherAttempts_ = furtherAttempts;
    handlers_ = std::move(handlers);
    tryBind(preferredPort, furtherAttempts);
}

void PortBinder::reportNoFreePort(std::uint16_t lastPort, int attemptsLeft) const {
    const int tried = furtherAttempts_ - attemptsLeft;
    if (handlers_.noFreePort) {
        handlers_.noFreePort(static_cast<std::uint16_t>(lastPort - tried), lastPort);
    }
}

void PortBinder::tryBind(std::uint16_t port, int attemptsLeft) {
    std::shared_ptr<NetworkListener> listener =
        network_ != nullptr ? network_->createListener(port) : nullptr;
    if (!listener) {
        if (mayTryNext(port, attemptsLeft)) {
            tryBind(static_cast<std::uint16_t>(port + 1), attemptsLeft - 1);
        } else {
            reportNoFreePort(port, attemptsLeft);
        }
        return;
    }

    auto context = std::make_shared<AttemptContext>(
        AttemptContext{weak_from_this(), listener, port, attemptsLeft});
    listener->setStateHandler([context](ListenerState state) {
        const std::shared_ptr<PortBinder> binder = context->binder.lock();
        if (!binder) return;
        if (state == ListenerState::Failed) {
            context->listener->cancel();
            if (mayTryNext(context->port, context->attemptsLeft)) {
                binder->tryBind(static_cast<std::uint16_t>(context->port + 1),
                                context->attemptsLeft - 1);
            } else {
                binder->reportNoFreePort(context->port, context->attemptsLeft);
            }
            return;
        }
        if (binder->handlers_.bound) {
            binder->handlers_.bound(context->listener->boundPort().value_or(context->port));
        }
    });
    // The server's own handler, which holds the server weakly: accepting costs no more than that.
    if (handlers_.connection) listener->setNewConnectionHandler(handlers_.connection);
    listener_ = listener;
    listener->start();
}

}  // namespace lecternix
