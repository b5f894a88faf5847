#include "relay/redis_room_store.h"

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "relay/redis_connection.h"

namespace lecternix::relay {

namespace {

constexpr std::chrono::seconds kReplyTimeout{1};
// The check before the relay starts.
constexpr timeval kCheckTimeout{2, 0};
// Draws of a PIN that is already live before the create gives up.
constexpr int kPinDraws = 16;

// Every script gets KEYS[1] the room and KEYS[2] the counter; times are Redis's own (TIME), so
// relays with unlike clocks agree on a room's age.
//
// Times are in milliseconds of Redis's clock, so a room's age is not rounded to whole seconds.
constexpr char kNowMs[] = R"(
local function nowMs()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
)";

// Create. ARGV: key, total, idle milliseconds, window seconds, create limit.
// Returns -1 over the limit, 0 when the PIN is taken, 1 when created.
std::string createScript() {
    return std::string(kNowMs) + R"(
local n = tonumber(redis.call('GET', KEYS[2]) or '0')
if n >= tonumber(ARGV[5]) then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'key', ARGV[1], 'total', ARGV[2], 'seq', 0, 'slide', 1,
  'blackout', 0, 'created', nowMs())
redis.call('PEXPIRE', KEYS[1], ARGV[3])
redis.call('INCR', KEYS[2])
redis.call('EXPIRE', KEYS[2], ARGV[4], 'NX')
return 1
)";
}

// Shared head of read and command: the miss limit, the lookup, the lifetime and the sliding
// time-out. ARGV[1] idle milliseconds, ARGV[2] lifetime milliseconds, ARGV[3] window seconds,
// ARGV[4] miss limit, ARGV[5] the key ('' for a read, which checks none). Returns {-1} over the
// limit, {0} for a miss, else falls through with `v` = key, total, seq, slide, blackout, created.
constexpr char kRoomScriptHead[] = R"(
local function miss()
  redis.call('INCR', KEYS[2])
  redis.call('EXPIRE', KEYS[2], ARGV[3], 'NX')
  return {0}
end
if tonumber(redis.call('GET', KEYS[2]) or '0') >= tonumber(ARGV[4]) then return {-1} end
local v = redis.call('HMGET', KEYS[1], 'key', 'total', 'seq', 'slide', 'blackout', 'created')
if not v[1] then return miss() end
if ARGV[5] ~= '' and v[1] ~= ARGV[5] then return miss() end
local left = tonumber(ARGV[2]) - (nowMs() - tonumber(v[6]))
if left <= 0 then
  redis.call('DEL', KEYS[1])
  return miss()
end
redis.call('PEXPIRE', KEYS[1], math.min(tonumber(ARGV[1]), left))
)";

// Read. Returns {1, seq, slide, blackout}.
std::string readScript() {
    return std::string(kNowMs) + kRoomScriptHead +
           "return {1, tonumber(v[3]), tonumber(v[4]), tonumber(v[5])}\n";
}

// Command. ARGV[6] the action. The slide moves within 1..total; blackout flips; seq is bumped
// whatever the action (the same rule as applyRoomAction, which the store tests hold both
// stores to).
std::string commandScript() {
    return std::string(kNowMs) + kRoomScriptHead + R"(
local total = math.max(tonumber(v[2]), 1)
local slide = math.min(math.max(tonumber(v[4]), 1), total)
local blackout = tonumber(v[5])
if ARGV[6] == 'next' then
  if slide < total then slide = slide + 1 end
elseif ARGV[6] == 'prev' then
  if slide > 1 then slide = slide - 1 end
else
  blackout = 1 - blackout
end
redis.call('HSET', KEYS[1], 'slide', slide, 'blackout', blackout)
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
return {1, seq, slide, blackout}
)";
}

const char* actionName(RoomAction action) {
    switch (action) {
        case RoomAction::Next:
            return "next";
        case RoomAction::Prev:
            return "prev";
        case RoomAction::Blackout:
            break;
    }
    return "blackout";
}

// The store's scripts, in the order of `Script`.
enum Script : std::size_t { kCreate, kRead, kCommand, kHealth };
std::vector<std::string> scripts() {
    return {createScript(), readScript(), commandScript(), "return 1"};
}

// A room reply {status, seq, slide, blackout} as the store's result.
RoomReply roomReplyOf(RedisFate fate, const redisReply* reply) {
    if (fate == RedisFate::TimedOut || fate == RedisFate::Lost) {
        return {StoreStatus::TimedOut, {}};
    }
    if (fate != RedisFate::Replied || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply->element[0]->type != REDIS_REPLY_INTEGER) {
        return {StoreStatus::Unavailable, {}};
    }
    const long long status = reply->element[0]->integer;
    if (status < 0) return {StoreStatus::Limited, {}};
    if (status == 0) return {StoreStatus::Missing, {}};
    if (reply->elements != 4) return {StoreStatus::Unavailable, {}};
    for (std::size_t i = 1; i < 4; ++i) {
        if (reply->element[i]->type != REDIS_REPLY_INTEGER) return {StoreStatus::Unavailable, {}};
    }
    return {StoreStatus::Ok, RoomState{reply->element[1]->integer, reply->element[2]->integer,
                                       reply->element[3]->integer != 0}};
}

std::string millisecondsOf(std::chrono::seconds seconds) {
    return std::to_string(std::chrono::milliseconds(seconds).count());
}

// The arguments the read and command scripts share after their keys.
std::vector<std::string> roomArgs(const RelayLimits& limits, const std::string& pin,
                                  const std::string& client, const std::string& key) {
    return {"2",
            "room:" + pin,
            "limit:miss:" + client,
            millisecondsOf(limits.roomIdle),
            millisecondsOf(limits.roomLifetime),
            std::to_string(limits.window.count()),
            std::to_string(limits.missesPerWindow),
            key};
}

}  // namespace

struct RedisRoomStore::Create {
    std::string client;
    std::string pin;
    std::string key;
    std::int64_t total = 1;
    int draws = 1;
    std::function<void(CreatedRoom)> done;
};

RedisRoomStore::RedisRoomStore(RedisAddress address, RelayLimits limits,
                               const std::vector<boost::asio::io_context*>& contexts)
    : limits_(limits) {
    for (boost::asio::io_context* context : contexts) {
        connections_.push_back(std::make_unique<RedisConnection>(*context, address.host,
                                                                 address.port, scripts(),
                                                                 kReplyTimeout));
    }
}

RedisRoomStore::~RedisRoomStore() = default;

void RedisRoomStore::run(RedisCommand command) {
    for (const auto& connection : connections_) {
        if (connection->runsHere()) {
            connection->send(std::move(command));
            return;
        }
    }
    RedisConnection& first = *connections_.front();
    boost::asio::post(first.context(), [&first, command = std::move(command)]() mutable {
        first.send(std::move(command));
    });
}

void RedisRoomStore::createRoom(const std::string& client, std::int64_t total,
                                std::function<void(CreatedRoom)> done) {
    std::optional<std::string> pin = drawRoomPin();
    std::optional<std::string> key = drawRoomKey();
    if (!pin || !key) {
        done(CreatedRoom{});
        return;
    }
    auto create = std::make_shared<Create>(
        Create{client, std::move(*pin), std::move(*key), total, 1, std::move(done)});
    for (const auto& connection : connections_) {
        if (connection->runsHere()) {
            sendCreate(*connection, std::move(create));
            return;
        }
    }
    RedisConnection& first = *connections_.front();
    boost::asio::post(first.context(), [this, &first, create = std::move(create)]() mutable {
        sendCreate(first, std::move(create));
    });
}

// A PIN that is live already is drawn again, on the same connection.
void RedisRoomStore::sendCreate(RedisConnection& connection, std::shared_ptr<Create> create) {
    std::vector<std::string> args = {"2",
                                     "room:" + create->pin,
                                     "limit:create:" + create->client,
                                     create->key,
                                     std::to_string(create->total),
                                     millisecondsOf(limits_.roomIdle),
                                     std::to_string(limits_.window.count()),
                                     std::to_string(limits_.createsPerWindow)};
    connection.send({kCreate, std::move(args),
                     [this, &connection, create](RedisFate fate, const redisReply* reply) {
                         if (fate == RedisFate::TimedOut || fate == RedisFate::Lost) {
                             create->done(CreatedRoom{StoreStatus::TimedOut, {}, {}});
                         } else if (fate != RedisFate::Replied ||
                                    reply->type != REDIS_REPLY_INTEGER) {
                             create->done(CreatedRoom{});
                         } else if (reply->integer < 0) {
                             create->done(CreatedRoom{StoreStatus::Limited, {}, {}});
                         } else if (reply->integer > 0) {
                             create->done(CreatedRoom{StoreStatus::Ok, create->pin, create->key});
                         } else if (std::optional<std::string> pin = drawRoomPin();
                                    pin && ++create->draws <= kPinDraws) {
                             create->pin = std::move(*pin);
                             sendCreate(connection, create);
                         } else {
                             create->done(CreatedRoom{});
                         }
                     }});
}

void RedisRoomStore::readRoom(const std::string& client, const std::string& pin,
                              std::function<void(RoomReply)> done) {
    run({kRead, roomArgs(limits_, pin, client, ""),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(roomReplyOf(fate, reply));
         }});
}

void RedisRoomStore::commandRoom(const std::string& client, const std::string& pin,
                                 const std::string& key, RoomAction action,
                                 std::function<void(RoomReply)> done) {
    // An empty key would skip the script's key check; no room has one.
    std::vector<std::string> args =
        roomArgs(limits_, pin, client, key.empty() ? std::string(1, '\0') : key);
    args.emplace_back(actionName(action));
    run({kCommand, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(roomReplyOf(fate, reply));
         }});
}

void RedisRoomStore::checkHealth(std::function<void(bool)> done) {
    run({kHealth, {"0"}, [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(fate == RedisFate::Replied && reply->type == REDIS_REPLY_INTEGER &&
                  reply->integer == 1);
         }});
}

RedisServerCheck checkRedisServer(const RedisAddress& address) {
    redisContext* context =
        redisConnectWithTimeout(address.host.c_str(), address.port, kCheckTimeout);
    RedisServerCheck check;
    if (context != nullptr && context->err == 0 &&
        redisSetTimeout(context, kCheckTimeout) == REDIS_OK) {
        auto* reply = static_cast<redisReply*>(redisCommand(context, "INFO server"));
        if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
            check.reached = true;
            check.problem = redisVersionProblem(std::string_view(reply->str, reply->len));
        } else if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
            check.reached = true;
            check.problem = "the server refused INFO: " + std::string(reply->str, reply->len);
        }
        if (reply != nullptr) freeReplyObject(reply);
    }
    if (context != nullptr) redisFree(context);
    return check;
}

}  // namespace lecternix::relay
