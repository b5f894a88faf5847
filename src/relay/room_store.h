#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "relay/room_rules.h"

namespace lecternix::relay {

// How a store operation ended.
enum class StoreStatus {
    Ok,
    Missing,      // no live room of that PIN, or the key is wrong (counted as a miss)
    Limited,      // the client address is over its create or miss limit for this window
    Unavailable,  // the store cannot be reached: the operation was not done
    TimedOut,     // sent to the store, no answer in time: it may have been done, or not yet
};

struct RoomReply {
    StoreStatus status = StoreStatus::Unavailable;
    RoomState state;  // meaningful with Ok only
};

struct CreatedRoom {
    StoreStatus status = StoreStatus::Unavailable;  // never Missing
    std::string pin;                                // with Ok: unique among live rooms
    std::string key;                                // with Ok: the room's key
};

// Where rooms and the per-address counters live. The limits (RelayLimits) are the store's: each
// operation counts and checks them in the same step as the room access, so relays sharing a
// store share the limits. Every operation calls `done` exactly once: either before it returns,
// on the calling thread, or later on a thread of the store's own (never on another caller's
// thread); `done` must not throw. Operations may be called from any thread at once.
// `client` is the address the limits count for.
class RoomStore {
public:
    virtual ~RoomStore() = default;

    // A new room of `total` slides at slide 1, with a fresh PIN and key.
    virtual void createRoom(const std::string& client, std::int64_t total,
                            std::function<void(CreatedRoom)> done) = 0;
    // The room's state; a read counts as a use and keeps the room alive. An empty `pin` names
    // no room.
    virtual void readRoom(const std::string& client, const std::string& pin,
                          std::function<void(RoomReply)> done) = 0;
    // Applies `action` when `key` is the room's key; the reply holds the new state.
    virtual void commandRoom(const std::string& client, const std::string& pin,
                             const std::string& key, RoomAction action,
                             std::function<void(RoomReply)> done) = 0;
    // True when the store answers.
    virtual void checkHealth(std::function<void(bool)> done) = 0;
};

}  // namespace lecternix::relay
