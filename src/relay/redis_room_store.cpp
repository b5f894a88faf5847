#include "relay/redis_room_store.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <optional>
#include <utility>

namespace lecternix::relay {

namespace {

constexpr timeval kRedisTimeout{1, 0};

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

// Command. ARGV[6] the action. The slide moves by one; blackout flips; seq is bumped whatever
// the action (the same rule as applyRoomAction, which the store tests hold both stores to).
std::string commandScript() {
    return std::string(kNowMs) + kRoomScriptHead + R"(
local slide = tonumber(v[4])
local blackout = tonumber(v[5])
if ARGV[6] == 'next' then
  slide = slide + 1
elseif ARGV[6] == 'prev' then
  slide = slide - 1
else
  blackout = 1 - blackout
end
redis.call('HSET', KEYS[1], 'slide', slide, 'blackout', blackout)
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
return {1, seq, slide, blackout}
)";
}

struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A room reply {status, seq, slide, blackout} as the store's result.
RoomReply roomReplyOf(const redisReply* reply) {
    RoomReply room;
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply->element[0]->type != REDIS_REPLY_INTEGER) {
        return room;
    }
    const long long status = reply->element[0]->integer;
    if (status <= 0) {
        room.status = status < 0 ? StoreStatus::Limited : StoreStatus::Missing;
        return room;
    }
    if (reply->elements != 4) return room;
    for (std::size_t i = 1; i < 4; ++i) {
        if (reply->element[i]->type != REDIS_REPLY_INTEGER) return room;
    }
    room.status = StoreStatus::Ok;
    room.state = RoomState{reply->element[1]->integer, reply->element[2]->integer,
                           reply->element[3]->integer != 0};
    return room;
}

}  // namespace

struct RedisRoomStore::Job {
    enum class Kind { Create, Read, Command, Health } kind = Kind::Health;
    std::string client;
    std::string pin;
    std::string key;
    std::int64_t total = 1;
    RoomAction action = RoomAction::Next;
    std::string id;
    int pinDraws = 0;
    std::function<void(CreatedRoom)> created;
    std::function<void(RoomReply)> room;
    std::function<void(CommandReply)> command;
    std::function<void(bool)> health;

    void fail() {
        if (created) created(CreatedRoom{});
        if (room) room(RoomReply{});
        if (command) command(CommandReply{});
        if (health) health(false);
    }
};

// One worker's connection, with the scripts' SHA1 names loaded on it.
class RedisRoomStore::Connection {
public:
    Connection(const RedisAddress& address, const RelayLimits& limits)
        : address_(address), limits_(limits) {}
    ~Connection() { drop(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `jobs` as one pipeline and answers each. Creates whose PIN was taken come back in
    // `retry` with a new PIN. A connection kept from earlier batches may have died unnoticed
    // (Redis restarted): reads, creates and health checks lost with it are sent once more on a
    // new connection. Commands are not, since one may have been applied before the loss.
    void run(std::vector<Job>& jobs, std::vector<Job>& retry) {
        std::vector<Job> lost;
        const bool reused = connected();
        send(jobs, retry, reused ? &lost : nullptr);
        if (!lost.empty()) send(lost, retry, nullptr);
    }

private:
    // One pipeline. With `lost`, repeatable jobs whose reply was lost with the connection go
    // there unanswered.
    void send(std::vector<Job>& jobs, std::vector<Job>& retry, std::vector<Job>* lost) {
        if (!connected() && !connect()) {
            for (Job& job : jobs) job.fail();
            return;
        }
        std::size_t sent = 0;
        for (Job& job : jobs) {
            if (!append(job)) break;
            ++sent;
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            Reply reply;
            if (i < sent && context_ != nullptr) {
                void* raw = nullptr;
                if (redisGetReply(context_, &raw) == REDIS_OK) {
                    reply.reset(static_cast<redisReply*>(raw));
                }
            }
            if (!reply || reply->type == REDIS_REPLY_ERROR) {
                // A lost connection or a script cache flushed under us: start afresh next time.
                drop();
            }
            if (!reply && lost != nullptr && jobs[i].kind != Job::Kind::Command) {
                lost->push_back(std::move(jobs[i]));
                continue;
            }
            if (!reply && i < sent && jobs[i].kind == Job::Kind::Command) {
                // Sent, but no answer: it may have been applied.
                CommandReply unknown;
                unknown.status = StoreStatus::Unknown;
                jobs[i].command(std::move(unknown));
                continue;
            }
            answer(jobs[i], reply.get(), retry);
        }
    }

    bool connected() const { return context_ != nullptr && context_->err == 0; }

    bool connect() {
        drop();
        context_ = redisConnectWithTimeout(address_.host.c_str(), address_.port, kRedisTimeout);
        if (context_ == nullptr || context_->err != 0 ||
            redisSetTimeout(context_, kRedisTimeout) != REDIS_OK) {
            drop();
            return false;
        }
        return load(createScript().c_str(), createSha_) && load(readScript().c_str(), readSha_) &&
               load(commandScript().c_str(), commandSha_);
    }

    bool load(const char* script, std::string& sha) {
        Reply reply(static_cast<redisReply*>(redisCommand(context_, "SCRIPT LOAD %s", script)));
        if (!reply || reply->type != REDIS_REPLY_STRING) {
            drop();
            return false;
        }
        sha.assign(reply->str, reply->len);
        return true;
    }

    void drop() {
        if (context_ != nullptr) redisFree(context_);
        context_ = nullptr;
    }

    bool appendArgv(const std::vector<std::string>& args) {
        std::vector<const char*> pointers;
        std::vector<std::size_t> lengths;
        for (const std::string& arg : args) {
            pointers.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        return redisAppendCommandArgv(context_, static_cast<int>(args.size()), pointers.data(),
                                      lengths.data()) == REDIS_OK;
    }

    bool append(const Job& job) {
        using std::chrono::milliseconds;
        const std::string idle = std::to_string(milliseconds(limits_.roomIdle).count());
        const std::string lifetime = std::to_string(milliseconds(limits_.roomLifetime).count());
        const std::string window = std::to_string(limits_.window.count());
        const std::string misses = std::to_string(limits_.missesPerWindow);
        switch (job.kind) {
            case Job::Kind::Create:
                return appendArgv({"EVALSHA", createSha_, "2", "room:" + job.pin,
                                   "limit:create:" + job.client, job.key, std::to_string(job.total),
                                   idle, window, std::to_string(limits_.createsPerWindow)});
            case Job::Kind::Read:
                return appendArgv({"EVALSHA", readSha_, "2", "room:" + job.pin,
                                   "limit:miss:" + job.client, idle, lifetime, window, misses, ""});
            case Job::Kind::Command:
                return appendArgv({"EVALSHA", commandSha_, "2", "room:" + job.pin,
                                   "limit:miss:" + job.client, idle, lifetime, window, misses,
                                   job.key, std::string(roomActionName(job.action))});
            case Job::Kind::Health:
                return appendArgv({"PING"});
        }
        return false;
    }

    static void answer(Job& job, const redisReply* reply, std::vector<Job>& retry) {
        switch (job.kind) {
            case Job::Kind::Create: {
                if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) {
                    job.created(CreatedRoom{});
                } else if (reply->integer < 0) {
                    job.created(CreatedRoom{StoreStatus::Limited, {}, {}});
                } else if (reply->integer > 0) {
                    job.created(CreatedRoom{StoreStatus::Ok, job.pin, job.key});
                } else if (std::optional<std::string> pin = drawRoomPin();
                           pin && ++job.pinDraws < kPinDraws) {
                    job.pin = std::move(*pin);
                    retry.push_back(std::move(job));
                } else {
                    job.created(CreatedRoom{});
                }
                return;
            }
            case Job::Kind::Read:
                job.room(roomReplyOf(reply));
                return;
            case Job::Kind::Command: {
                const RoomReply room = roomReplyOf(reply);
                CommandReply answered;
                answered.status = room.status;
                answered.state = room.state;
                if (room.status == StoreStatus::Ok) {
                    answered.command = {room.state.seq, job.action, job.id, std::nullopt};
                }
                job.command(std::move(answered));
                return;
            }
            case Job::Kind::Health:
                job.health(reply != nullptr && reply->type == REDIS_REPLY_STATUS);
                return;
        }
    }

    const RedisAddress& address_;
    const RelayLimits& limits_;
    redisContext* context_ = nullptr;
    std::string createSha_;
    std::string readSha_;
    std::string commandSha_;
};

RedisRoomStore::RedisRoomStore(RedisAddress address, RelayLimits limits)
    : address_(std::move(address)), limits_(limits) {
    for (unsigned i = 0; i < std::max(address_.connections, 1U); ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

RedisRoomStore::~RedisRoomStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (Job& job : queue_) job.fail();
}

void RedisRoomStore::createRoom(const std::string& client, std::int64_t total,
                                std::function<void(CreatedRoom)> done) {
    std::optional<std::string> pin = drawRoomPin();
    std::optional<std::string> key = drawRoomKey();
    if (!pin || !key) {
        done(CreatedRoom{});
        return;
    }
    Job job;
    job.kind = Job::Kind::Create;
    job.client = client;
    job.pin = std::move(*pin);
    job.key = std::move(*key);
    job.total = total;
    job.created = std::move(done);
    enqueue(std::move(job));
}

void RedisRoomStore::setChangeListener(ChangeListener) {}

void RedisRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    Job job;
    job.kind = Job::Kind::Read;
    job.client = read.client;
    job.pin = read.pin;
    job.room = std::move(done);
    enqueue(std::move(job));
}

void RedisRoomStore::commandRoom(const RoomCommand& command,
                                 std::function<void(CommandReply)> done) {
    Job job;
    job.kind = Job::Kind::Command;
    job.client = command.client;
    job.pin = command.pin;
    // An empty key would skip the script's key check; no room has one.
    job.key = command.key.empty() ? std::string(1, '\0') : command.key;
    job.action = command.action;
    job.id = command.id;
    job.command = std::move(done);
    enqueue(std::move(job));
}

void RedisRoomStore::reportOutcomes(const OutcomeReport&, std::function<void(StoreStatus)> done) {
    done(StoreStatus::Unavailable);
}

void RedisRoomStore::checkHealth(std::function<void(bool)> done) {
    Job job;
    job.health = std::move(done);
    enqueue(std::move(job));
}

void RedisRoomStore::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            job = Job{};
        }
    }
    job.fail();
    wake_.notify_one();
}

void RedisRoomStore::work() {
    Connection connection(address_, limits_);
    std::vector<Job> batch;
    std::vector<Job> retry;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            for (Job& job : retry) queue_.push_back(std::move(job));
            retry.clear();
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            batch.swap(queue_);
        }
        connection.run(batch, retry);
        batch.clear();
    }
}

}  // namespace lecternix::relay
