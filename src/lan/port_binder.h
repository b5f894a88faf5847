#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/network.h"

namespace lecternix {

// Binds the LAN server's listener: the preferred port, else each of the next ones in turn, as
// long as the one before could not be bound or its listener failed. Keeps the current listener
// and cancels it when it goes, so a server that is gone no longer holds its port. Shared by
// reference (std::shared_ptr): the listener's handlers hold only a std::weak_ptr to it.
class PortBinder : public std::enable_shared_from_this<PortBinder> {
public:
    struct Handlers {
        // A listener became ready on `port` (each time one does). On the thread it reports on.
        std::function<void(std::uint16_t port)> bound;
        // The last port could not be bound either: `firstPort` to `lastPort` were tried. On the
        // thread the last attempt ended on (the main thread, or a listener's).
        std::function<void(std::uint16_t firstPort, std::uint16_t lastPort)> noFreePort;
        // A connection the listener accepted, on a worker thread. Given to the listener as it
        // is, so it must hold what it reaches only weakly.
        std::function<void(std::shared_ptr<NetworkConnection> connection)> connection;
    };

    // Always made with std::make_shared. `network` (none: nothing binds) must outlive the binder.
    explicit PortBinder(NetworkStack* network);
    ~PortBinder();
    PortBinder(const PortBinder&) = delete;
    PortBinder& operator=(const PortBinder&) = delete;

    // Main thread, once. Tries `preferredPort`, then up to `furtherAttempts` ports after it
    // (never past 65535), reporting through `handlers`.
    void start(std::uint16_t preferredPort, int furtherAttempts, Handlers handlers);

private:
    void tryBind(std::uint16_t port, int attemptsLeft);
    void reportNoFreePort(std::uint16_t lastPort, int attemptsLeft) const;

    NetworkStack* network_;
    int furtherAttempts_ = 0;
    Handlers handlers_;  // set by `start`, then only read
    std::shared_ptr<NetworkListener> listener_;
};

}  // namespace lecternix
