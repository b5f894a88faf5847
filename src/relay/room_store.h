#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/room_rules.h"

namespace lecternix::relay {

// How a store operation ended.
enum class StoreStatus {
    Ok,
    Missing,      // no live room of that PIN, or the key is wrong (counted as a miss)
    Limited,      // the client address is over its create or miss limit for this window
    Unavailable,  // the store cannot be reached; nothing was sent to it
    Unknown,      // sent to the store, no answer in time: it may have been applied
    Full,         // the store keeps as many rooms as it may (create only)
};

// A read of a room's state, and with `after` of its log.
struct RoomRead {
    std::string client;  // the address the limits count for
    std::string pin;     // "" names no room
    // The key the reader sent, if any: a wrong one is a miss, the right one is never refused
    // by the address's miss limit.
    std::optional<std::string> key;
    std::optional<std::int64_t> after;  // a log read: the commands after this seq (>= 0)
    // A receiver's read: the room is followed until now + `follow` at least. None for a
    // phone's read, which marks nothing.
    std::optional<std::chrono::milliseconds> follow;
};

struct RoomReply {
    StoreStatus status = StoreStatus::Unavailable;
    // The rest is meaningful with Ok only.
    RoomState state;
    LogSlice log;  // with `after` only
    bool following = false;
    // How long the room lives on unless it is used again (its idle or its lifetime end,
    // whichever comes first): a hold on the room asks again then and learns that it ended.
    std::chrono::milliseconds endsIn{0};
};

// A phone's command.
struct RoomCommand {
    std::string client;
    std::string pin;
    std::string key;
    RoomAction action = RoomAction::Next;
    std::string id;  // "" for none; else isCommandId
};

struct CommandReply {
    StoreStatus status = StoreStatus::Unavailable;
    // With Ok: the state after the command, and the command as logged (for a repeated id the
    // first command of that id, with its outcome as of now; nothing applied again).
    RoomState state;
    LoggedCommand command;
    bool following = false;
    std::chrono::milliseconds endsIn{0};  // as RoomReply's
};

// The receiver's outcomes for commands it pressed or could not press.
struct OutcomeReport {
    std::string client;
    std::string pin;
    std::string key;
    struct Entry {
        std::int64_t seq = 0;
        CommandOutcome outcome;  // reason already cut to kMaxOutcomeReasonCharacters and Bytes
    };
    std::vector<Entry> outcomes;  // for commands not kept or already reported: ignored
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
// A room's rules are RoomLog's: applied commands are numbered and logged, repeated ids are
// answered from the log.
class RoomStore {
public:
    // Told the PIN of a room whose log changed (a command applied or an outcome recorded),
    // here or on another relay sharing the store; "" when any room may have changed unseen (the
    // store lost its way of hearing of changes, or got it back). Called on the thread that made
    // the change or on a thread of the store's own, never with a store lock held; must not throw.
    using ChangeListener = std::function<void(const std::string& pin)>;

    virtual ~RoomStore() = default;

    // Set before operations start, or cleared (empty) after they end; not while they run.
    virtual void setChangeListener(ChangeListener listener) = 0;

    // How many recent commands each room keeps (kRoomLogCommands), or 0 for a store that keeps
    // no log and answers reads with the state alone.
    virtual std::int64_t keptCommands() const = 0;

    // A new room of `total` slides at slide 1, seq 0, not followed, with a fresh PIN and key.
    virtual void createRoom(const std::string& client, std::int64_t total,
                            std::function<void(CreatedRoom)> done) = 0;
    // The room's state (and log slice); a read counts as a use and keeps the room alive, also
    // one refused by the miss limit.
    virtual void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) = 0;
    // Applies the command when its key is the room's key.
    virtual void commandRoom(const RoomCommand& command,
                             std::function<void(CommandReply)> done) = 0;
    // Records outcomes when the key is the room's key: Ok, Missing, Limited or Unavailable.
    virtual void reportOutcomes(const OutcomeReport& report,
                                std::function<void(StoreStatus)> done) = 0;
    // True when the store answers.
    virtual void checkHealth(std::function<void(bool)> done) = 0;
};

}  // namespace lecternix::relay
