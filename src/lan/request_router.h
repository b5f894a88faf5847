#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"
#include "platform/keyboard.h"

namespace lecternix {

// What the router made of one request: the whole answer, or an accepted command, whose answer
// waits for its dispatch (CommandQueue::handOver).
struct RoutedRequest {
    std::string response;            // empty exactly when `command` is set
    std::optional<Command> command;  // the accepted command
};

// The routes of the LAN interface (README, "LAN interface"): one request text in, its whole
// answer or the command it carries out. Holds the access token, which never changes, and reads
// the keyboard's trust and the key profile for the status route. A pure function of those: never
// fails, safe on several threads at once, hands nothing over.
class RequestRouter {
public:
    // `trust` and `keyProfile` must outlive the router.
    RequestRouter(std::string token, TrustQuery& trust, const std::atomic<KeyProfile>& keyProfile);

    // Any thread.
    const std::string& token() const { return token_; }

    // The complete response text for one request text, or the accepted command. A target longer
    // than a connection reads (kMaxRequestBytes; only a direct call can give one) is routed from
    // a buffer on the heap.
    RoutedRequest route(std::string_view request) const;

private:
    const std::string token_;
    TrustQuery& trust_;
    const std::atomic<KeyProfile>& keyProfile_;
};

}  // namespace lecternix
