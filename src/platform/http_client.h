#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lecternix {

// One HTTP request as the receiver sends it.
struct HttpRequest {
    std::string method = "GET";  // "GET" sends no body; any other method sends `body`
    std::string url;
    // Sent in this order; nothing else is added apart from what the protocol needs (Host,
    // Content-Length).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{60000};  // for the whole transfer
    // For the connection's set-up (TCP and TLS) when a new one is needed; none: `timeout` only.
    std::optional<std::chrono::milliseconds> connectTimeout;
    // Ask the server afresh, never answer from a local cache.
    bool bypassCache = false;
    // On a new connection, not one kept from earlier requests, whose path may be gone.
    bool freshConnection = false;
};

// Why a transfer ended without a complete reply.
enum class HttpFailure {
    None,               // a complete reply came, whatever its status
    ConnectionRefused,  // the host answered the connect with a refusal (nothing listens)
    NoNetwork,          // the name did not resolve, or the host or its network is unreachable
    Tls,                // the TLS handshake failed or the certificate was not trusted
    TimedOut,           // the request's `timeout` passed first
    Other,              // anything else: reset, reply too large, bad URL, client shut down
};

// The outcome of one request. With `failure` None, `status` is the reply's HTTP status (100 to
// 599) and `body` its whole body; otherwise `status` is 0 and `body` empty.
struct HttpReply {
    int status = 0;
    std::string body;
    // The reply's Retry-After as seconds from now (0 or more): a number of seconds, or an HTTP
    // date less the current time. None when absent or unreadable.
    std::optional<std::chrono::seconds> retryAfter;
    HttpFailure failure = HttpFailure::None;

    // True when a complete reply came; its status may still be an error.
    bool completed() const { return failure == HttpFailure::None; }
};

// An HTTP(S) client with its own worker thread.
class HttpClient {
public:
    // Runs on the client's worker thread with the reply, or the failure when the transfer
    // failed, timed out or the client shut down first. It must not block and must not throw.
    using ReplyHandler = std::function<void(HttpReply reply)>;

    virtual ~HttpClient() = default;

    // Callable from any thread; returns at once. `handler` runs exactly once, never inside this
    // call.
    virtual void send(HttpRequest request, ReplyHandler handler) = 0;
};

}  // namespace lecternix
