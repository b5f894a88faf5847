#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"
#include "platform/keyboard.h"

namespace lecternix {

class PointerChannel;
class SlideSnapshot;

// What the router made of one request: the whole answer, an accepted command, whose answer
// waits for its dispatch (CommandQueue::handOver), or an accepted pointer session, which the
// pointer channel serves (PointerChannel::serve).
struct RoutedRequest {
    std::string response;            // empty exactly when `command` is set or `pointer`
    std::optional<Command> command;  // the accepted command
    bool pointer = false;            // the pointer route, its token right
    bool statusRead = false;         // the status route answered, its token right
};

// The routes of the LAN interface (README, "LAN interface"): one request text in, its whole
// answer or the command it carries out. Holds the access token, which never changes, and reads
// the keyboard's trust, the key profile, the pointer's availability and the slide for the status
// route, and the slide for nothing else. A pure function of those: never
// fails, safe on several threads at once, hands nothing over.
class RequestRouter {
public:
    // `trust`, `keyProfile`, `pointer` and `slide` must outlive the router.
    RequestRouter(std::string token, TrustQuery& trust, const std::atomic<KeyProfile>& keyProfile,
                  const PointerChannel& pointer, const SlideSnapshot& slide);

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
    const PointerChannel& pointer_;
    const SlideSnapshot& slide_;
};

}  // namespace lecternix
