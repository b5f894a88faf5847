#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/client_address.h"
#include "relay/room_store.h"

namespace lecternix::relay {

// One HTTP request as the relay sees it, already within the connection's size limits.
struct RelayRequest {
    std::string method;  // HEAD is answered as GET; the server drops the body
    std::string target;  // origin-form: path and query
    std::optional<std::string> origin;
    std::optional<std::string> forwardedFor;  // every X-Forwarded-For field, joined with commas
    std::string peer;                         // the socket's remote address
    std::string body;
};

struct RelayResponse {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    unsigned retryAfterSeconds = 0;  // sent as Retry-After when not 0
    std::string allow;               // sent as Allow when not empty (with 405)
};

struct RelayHandlerSettings {
    // The origin the receiver is configured with: base of pairing links, and an Origin header
    // value that is accepted. Both origins are in their normalised form (normalizedOrigin), as
    // is every Origin header before it is compared.
    std::string publicOrigin;
    // The relay's own listen origin ("http://127.0.0.1:8800"), also accepted as Origin.
    std::string ownOrigin;
    std::vector<AddressRange> trustedProxies;
    unsigned limitWindowSeconds = 60;  // for Retry-After
};

// Turns a request into a response: the room API, the handset page and the health check. The
// settings never change after construction and the store is safe from any thread, so one
// handler serves every I/O thread. `done` is called exactly once, on the store's thread or
// before `handle` returns.
class RelayHandler {
public:
    RelayHandler(RelayHandlerSettings settings, RoomStore& store);

    void handle(const RelayRequest& request, std::function<void(RelayResponse)> done) const;

private:
    void handleRoomPost(const RelayRequest& request, const std::string& client,
                        std::function<void(RelayResponse)> done) const;

    const RelayHandlerSettings settings_;
    RoomStore& store_;
};

}  // namespace lecternix::relay
