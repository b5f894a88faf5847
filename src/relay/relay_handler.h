#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    std::optional<std::string> roomKey;       // the X-Room-Key header
    std::string peer;                         // the socket's remote address
    std::string body;
};

struct RelayResponse {
    unsigned status = 200;
    std::string_view contentType;  // always a literal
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

// Calls back after a delay, for answers the handler holds. Safe from any thread.
class RelayTimers {
public:
    virtual ~RelayTimers() = default;
    // Calls `fire` once after `delay`, on a thread of the timers' own, unless the returned
    // function is called first (from any thread; after the firing it does nothing).
    virtual std::function<void()> start(std::chrono::milliseconds delay,
                                        std::function<void()> fire) = 0;
};

// Turns a request into a response: the room API, the handset page and the health check. The
// settings never change after construction and the store and the timers are safe from any
// thread, so one handler serves every I/O thread.
//
// Log reads, phones' reads that name what they saw and commands that ask to wait are held: the
// handler keeps them, keyed by PIN, until the store's change listener names their room (then it
// asks the store again) or their time is up (a timer). The handler sets itself as the store's
// change listener for its lifetime. A room holds kMaxHeldReadsPerRoom reads at most, of them
// kMaxHeldPhoneReadsPerRoom phones' reads: past that a receiver's read made with the room's key
// ends the longest-held read made by PIN alone, else the longest-held phone's read (answered
// with what is known), a phone's read is answered at once, and any other new read gets 429
// with Retry-After.
class RelayHandler {
public:
    using Done = std::function<void(RelayResponse)>;
    // How a held request ends early: Free drops it unanswered (its client went away);
    // AnswerNow answers it at once with what is known, as when its wait is up (its client
    // half-closed its connection, and can still read the answer). Either way a receiver's held
    // read stops marking its room at once: a receiver that quits or crashes looks the same.
    enum class HoldEnd { Free, AnswerNow };
    // Ends a request that is still held. Empty for a request that is never held; calling it
    // after the answer does nothing.
    using Cancel = std::function<void(HoldEnd)>;

    RelayHandler(RelayHandlerSettings settings, RoomStore& store, RelayTimers& timers);
    ~RelayHandler();
    RelayHandler(const RelayHandler&) = delete;
    RelayHandler& operator=(const RelayHandler&) = delete;

    // `done` is called exactly once, unless cancelled first: before `handle` returns, on the
    // store's thread or on a timer's thread.
    Cancel handle(const RelayRequest& request, Done done) const;

    // Requests held now, for tests and benchmarks.
    std::size_t heldRequests() const;

    class HeldRequests;

private:
    Cancel handleRead(const RelayRequest& request, std::string_view query,
                      const std::string& client, Done done) const;
    // A room POST: its body parsed and its action read, then one handler for each action.
    Cancel handleRoomPost(const RelayRequest& request, const std::string& client, Done done) const;
    struct PostBody;
    Cancel handleCreate(const PostBody& body, const std::string& client, Done done) const;
    Cancel handleOutcome(const PostBody& body, const std::string& client, Done done) const;
    Cancel handleKeys(const PostBody& body, const std::string& client, Done done) const;
    Cancel handleSlide(const PostBody& body, const std::string& client, Done done) const;
    Cancel handleCommand(const PostBody& body, RoomAction action, const std::string& client,
                         Done done) const;

    const RelayHandlerSettings settings_;
    RoomStore& store_;
    RelayTimers& timers_;
    std::shared_ptr<HeldRequests> held_;
};

}  // namespace lecternix::relay
