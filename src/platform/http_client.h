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
    // Ask the server afresh, never answer from a local cache.
    bool bypassCache = false;
};

// An HTTP(S) client with its own worker thread.
class HttpClient {
public:
    // Runs on the client's worker thread with the reply body, or none when the transfer failed,
    // timed out or the client shut down first. It must not block and must not throw.
    using ReplyHandler = std::function<void(std::optional<std::string> body)>;

    virtual ~HttpClient() = default;

    // Callable from any thread; returns at once. `handler` runs exactly once, never inside this
    // call. The HTTP status and headers of the reply are not reported.
    virtual void send(HttpRequest request, ReplyHandler handler) = 0;
};

}  // namespace lecternix
