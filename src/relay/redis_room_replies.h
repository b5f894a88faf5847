#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/redis_connection.h"
#include "relay/room_keys.h"
#include "relay/room_store.h"

struct redisReply;

namespace lecternix::relay {

// What both Redis stores (one server, a cluster) share: how they read the store's scripts'
// answers, a read's arguments, and a create's state across its PIN draws.

// TimedOut and Lost: the operation may have been applied.
bool isUnknown(RedisFate fate);
bool isInteger(const redisReply* reply);
std::string_view textOf(const redisReply* reply);
std::string millisecondsOf(std::chrono::seconds seconds);
// A slide number as the slide script keeps it, "N/C"; "" for none.
std::string slideNumberText(const std::optional<SlideNumber>& slide);

// A read script's answer for one read; a command's; an outcome's or key profile's status.
// Anything not well formed is Unavailable, a fate without a reply Unknown or Unavailable.
RoomReply readReplyOf(RedisFate fate, const redisReply* reply);
CommandReply commandReplyOf(RedisFate fate, const redisReply* reply);
StoreStatus statusOf(RedisFate fate, const redisReply* reply);

// A read's key, after and follow (grace, hold, held read, closed) as the read script takes them,
// appended to `args`: "" for each that is none.
void appendReadArgs(std::vector<std::string>& args, const RoomRead& read);

// A report's outcomes as the outcome script takes them, appended to `args`: each seq, then "1"
// for pressed or "0" and the reason.
void appendOutcomeArgs(std::vector<std::string>& args, const OutcomeReport& report);

// A room being made, across its PIN draws.
struct RoomCreate {
    std::string client{};
    std::string pin{};
    std::string key{};
    std::int64_t total = 1;
    int draws = 0;  // PINs drawn so far
    // A reopen: the PIN is not drawn again; `verified` false sends only the miss.
    bool reopen = false;
    bool verified = true;
    std::function<void(CreatedRoom)> done{};
};

// A new room's create with its first PIN and key drawn; none, with `done` answered Unavailable,
// when none could be.
std::shared_ptr<RoomCreate> newRoomCreate(const std::string& client, std::int64_t total,
                                          const RoomKeys& keys,
                                          std::function<void(CreatedRoom)> done);
// A reopen's create for `pin`; `key` is checked here.
std::shared_ptr<RoomCreate> reopenRoomCreate(const std::string& client, std::int64_t total,
                                             const std::string& pin, const std::string& key,
                                             const RoomKeys& keys,
                                             std::function<void(CreatedRoom)> done);
// For a create whose PIN is live already: true when another PIN is drawn to try; else the
// create is answered (Taken for a reopen, whose PIN is not drawn again; else Unavailable).
bool drawAnotherPin(RoomCreate& create, const RoomKeys& keys);

}  // namespace lecternix::relay
