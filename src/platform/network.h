#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A WebSocket (RFC 6455) served on an accepted connection, framed by the binding: the handshake,
// masking, fragments, control frames and the closing handshake are the binding's. Handlers run on
// the connection's worker thread, one at a time.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;

    // Any thread. Queues `text` as one text message; dropped once the session is closing.
    virtual void sendText(std::string text) = 0;
    // Any thread. Starts the closing handshake with `code` and `reason` (at most 123 bytes);
    // no message is delivered after this. Safe to call more than once.
    virtual void close(std::uint16_t code, std::string reason) = 0;
};

// The close codes the receiver sends itself (RFC 6455, 7.4.1).
inline constexpr std::uint16_t kWebSocketUnsupportedData = 1003;
inline constexpr std::uint16_t kWebSocketInvalidPayload = 1007;

struct WebSocketOptions {
    // A message longer than this closes the session with 1009 (too big).
    std::size_t maxMessageBytes = 1024;
    // A session that received nothing for this long is closed; the binding pings half-way, so a
    // peer that is there always answers in time.
    std::chrono::milliseconds idleTimeout{30000};
    // The handshake's answer and the closing handshake each complete within this, or the
    // connection is closed.
    std::chrono::milliseconds handshakeTimeout{5000};
};

struct WebSocketHandlers {
    // Once, after the handshake has been answered.
    std::function<void(const std::shared_ptr<WebSocketSession>& session)> opened;
    // Each whole text message (valid UTF-8, fragments joined), in order. A binary message never
    // comes here: it closes the session with 1003.
    std::function<void(WebSocketSession& session, std::string_view text)> text;
    // Once, when the session has ended for any reason (a handshake refused included); nothing
    // is called after it.
    std::function<void()> closed;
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

    // On the connection's worker, with no read or send of it pending: serves the connection as a
    // WebSocket from now on. `request` is every byte read so far, a whole HTTP upgrade request;
    // one that is no valid upgrade is answered 400 and the connection closed. After this the
    // connection's other calls do nothing. By default the connection is closed at once and
    // `closed` called.
    virtual void upgradeToWebSocket(std::string request, WebSocketOptions options,
                                    WebSocketHandlers handlers) {
        (void)request;
        (void)options;
        cancel();
        if (handlers.closed) handlers.closed();
    }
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
