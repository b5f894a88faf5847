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
    Taken,        // a room of that PIN is live (reopen only)
};

// How a receiver's read marks the room followed (with the room's key) or joined (without):
// a first read for its hold, when nothing is after its `after` yet, and `grace` beyond; asking
// again for a held read (`heldRead` its first read's number) ends the mark at the answer plus
// `grace` once commands are there, or at once when `closed`, unless a later held read came.
struct FollowMark {
    std::chrono::milliseconds grace{0};
    std::chrono::milliseconds hold{0};
    std::optional<std::uint64_t> heldRead;
    bool closed = false;  // the held read's connection closed
};

// A read of a room's state, and with `after` of its log.
struct RoomRead {
    std::string client;  // the address the limits count for
    std::string pin;     // "" names no room
    // The key the reader sent, if any: a wrong one is a miss, the right one is never refused
    // by the address's miss limit.
    std::optional<std::string> key;
    std::optional<std::int64_t> after;  // a log read: the commands after this seq (>= 0)
    // A receiver's read, which also acknowledges the commands up to `after`. None for a
    // phone's read (and a held command's), which marks nothing.
    std::optional<FollowMark> follow;
};

struct RoomReply {
    StoreStatus status = StoreStatus::Unavailable;
    // The rest is meaningful with Ok only.
    RoomState state;
    LogSlice log;                  // with `after` only
    bool following = false;        // a receiver with the room's key follows it
    bool joined = false;           // a receiver without the key (joined by PIN) may follow it
    std::uint64_t followRead = 0;  // a receiver's first read that waits: its number, else 0
    std::string keys;              // the key profile the creating receiver told; "" none
    // How long the room lives on unless it is used again (its idle or its lifetime end,
    // whichever comes first): a hold on the room asks again then and learns that it ended.
    std::chrono::milliseconds endsIn{0};
    // How long until the sooner of the live marks ends (`following` or `joined` turns false)
    // unless a receiver reads again; 0 when neither is live.
    std::chrono::milliseconds markEndsIn{0};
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
    bool joined = false;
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
    // Told the PIN of a room whose log changed (a command applied or an outcome recorded), whose
    // key profile changed, or whose mark a receiver's closed read ended, here or on another
    // relay sharing the store; "" when any room may have changed unseen (the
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
    // The room `pin` opened again with `key`, fresh (as createRoom's, under its limits), when
    // the key is one the store's RoomKeys made for that PIN; Taken when the PIN is live, Missing
    // (counted as a miss) when the key does not verify.
    virtual void reopenRoom(const std::string& client, std::int64_t total, const std::string& pin,
                            const std::string& key, std::function<void(CreatedRoom)> done) = 0;
    // The room's state (and log slice); a read counts as a use and keeps the room alive, also
    // one refused by the miss limit.
    virtual void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) = 0;
    // Applies the command when its key is the room's key.
    virtual void commandRoom(const RoomCommand& command,
                             std::function<void(CommandReply)> done) = 0;
    // Records outcomes when the key is the room's key: Ok, Missing, Limited or Unavailable.
    virtual void reportOutcomes(const OutcomeReport& report,
                                std::function<void(StoreStatus)> done) = 0;
    // Keeps the room's key profile (isKeyProfile) when the key is the room's key: Ok, Missing,
    // Limited or Unavailable.
    virtual void setKeyProfile(const std::string& client, const std::string& pin,
                               const std::string& key, const std::string& keys,
                               std::function<void(StoreStatus)> done) = 0;
    // True when the store answers.
    virtual void checkHealth(std::function<void(bool)> done) = 0;
    // The relay holds requests for room `pin` (`watched`: its first), or holds none any more: a
    // store that tells of changes per room need only listen to the watched ones. From any
    // thread, possibly under the caller's lock: it must not call the listener from within.
    // A store that hears of every change ignores it.
    virtual void watchRoom(const std::string& /*pin*/, bool /*watched*/) {}
};

}  // namespace lecternix::relay
