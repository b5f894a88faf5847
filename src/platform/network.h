#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lecternix {

// Ownership. A binding keeps every listener and connection alive while it has an operation
// pending on it, so a connection that nobody holds any more goes away once its last operation has
// completed. Handlers given to a listener are owned by that listener until `cancel` drops them; a
// handler that holds its own listener (the binding attempt of `PortBinder` does) forms a cycle
// that `cancel` breaks. The stack that made a listener or connection must outlive it.

// How one read of a connection ended.
enum class ReceiveStatus {
    Received,  // 1 or more bytes came
    Closed,    // the peer finished sending, the read failed or the connection was cancelled
    TimedOut,  // the time-out passed first; the connection has been closed
};

// One accepted TCP connection. All handlers run on worker threads, one at a time per connection.
class NetworkConnection {
public:
    virtual ~NetworkConnection() = default;

    // Starts one read that completes as soon as 1 to `maxLength` bytes are there. `handler` runs
    // once with the status and those bytes (none unless `Received`). One read at a time.
    virtual void receive(std::size_t maxLength, std::chrono::milliseconds timeout,
                         std::function<void(ReceiveStatus status, std::string bytes)> handler) = 0;

    // Any thread. Sends all of `bytes` as the last data of the connection, which `completion`
    // is to close. When input beyond what was read is waiting, the sending side is shut down and
    // that input read and discarded until the peer closes, within a short bound, so that closing
    // cannot reset the connection before the peer has read the answer. `completion` runs once
    // after that, successful or not.
    virtual void send(std::string bytes, std::function<void()> completion) = 0;

    // Runs `handler` once on the connection's worker when `delay` has passed, unless the
    // connection is closed first (then never, and the handler is dropped at the close). One such
    // wait at a time; a new one replaces the last.
    virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> handler) = 0;

    // Closes the connection and frees its resources; a pending read completes as `Closed`.
    // Safe to call more than once and from any thread.
    virtual void cancel() = 0;
};

enum class ListenerState { Ready, Failed };

// A TCP listener on every local interface, IPv4 and IPv6.
class NetworkListener {
public:
    virtual ~NetworkListener() = default;

    // Called on a worker thread with each state change: `Ready` once listening, `Failed` when
    // binding or listening failed or an accept error ended the listener. The listener calls a
    // copy of the handler, so the handler may cancel its own listener. Set before `start`.
    virtual void setStateHandler(std::function<void(ListenerState)> handler) = 0;
    // Called on a worker thread with each accepted connection. Set before `start`.
    virtual void setNewConnectionHandler(
        std::function<void(std::shared_ptr<NetworkConnection>)> handler) = 0;
    // Starts listening; the outcome arrives as a state change. Only the first call counts.
    virtual void start() = 0;
    // Stops listening and drops the handlers: none is called after this returns, except a call
    // already under way. Safe to call more than once and from any thread, a handler included.
    virtual void cancel() = 0;
    // The locally bound port, once ready; none before that. Any thread.
    virtual std::optional<std::uint16_t> boundPort() const = 0;
};

class NetworkStack {
public:
    virtual ~NetworkStack() = default;

    // A listener for `port` (0: an ephemeral port), or none when one cannot be created. Any
    // thread. Bind errors are not failures here: they arrive as the listener's `Failed` state.
    virtual std::shared_ptr<NetworkListener> createListener(std::uint16_t port) = 0;
};

}  // namespace lecternix
