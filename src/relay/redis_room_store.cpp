/*
 * Keeps rooms in a Redis server by running Lua scripts over one connection per io_context. A call
 * made on a context's thread uses that context's connection; one from elsewhere is posted to the
 * first. Reads gather in the connection's batch and go out as one run, creates may be sent several
 * times until a PIN is free, and the other operations go through run. Replies are decoded by the
 * shared reply functions before the caller's callback gets them. A subscriber on the first context
 * passes on room changes to the listener.
 */
#include "relay/redis_room_store.h"

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "relay/redis_cluster_routing.h"
#include "relay/redis_connection.h"
#include "relay/redis_room_replies.h"
#include "relay/redis_room_scripts.h"

namespace lecternix::relay {

namespace {

constexpr std::chrono::seconds kReplyTimeout{1};
// Reads sent together in one run of the read script at most, so that one run stays short.
constexpr std::size_t kMaxReadsPerRun = 64;
// The check before the relay starts.
constexpr timeval kCheckTimeout{2, 0};

// The store's scripts (redisRoomScripts), in their order.
enum Script : std::size_t { kCreate, kRead, kCommand, kOutcome, kKeys, kSlide, kHealth };

// The keys and the arguments of the scripts' shared head. `key`: none checks no key.
std::vector<std::string> roomArgs(const RelayLimits& limits, const std::string& pin,
                                  const std::string& client,
                                  const std::optional<std::string>& key) {
    // The first value is the number of Redis keys that follow, here two; the rest are plain
    // arguments. Scripts read them by position, so callers may only append. The key has a "k" in
    // front so that an empty key differs from none.
    return {"2",
            "room:" + pin,
            "limit:miss:" + client,
            millisecondsOf(limits.roomIdle),
            millisecondsOf(limits.roomLifetime),
            std::to_string(limits.window.count()),
            std::to_string(limits.missesPerWindow),
            key ? "k" + *key : std::string()};
}

}  // namespace

// Reads waiting to be sent on one connection. The lists run in step: read i has keys 2i and 2i+1,
// six arguments from 6i, and callback i.
struct RedisRoomStore::ReadBatch {
    std::vector<std::string> keys;  // each read's room and miss counter
    std::vector<std::string> args;  // each read's key, after and follow
    std::vector<std::function<void(RoomReply)>> done;
    // True while a send is posted but has not run, so that a batch does not post a second one.
    bool sendPosted = false;
};

// Needs at least one context, since the first also carries the subscriber and the calls from other
// threads.
RedisRoomStore::RedisRoomStore(RedisAddress address, RelayLimits limits,
                               const std::vector<boost::asio::io_context*>& contexts, RoomKeys keys)
    : limits_(limits), keys_(std::move(keys)) {
    for (boost::asio::io_context* context : contexts) {
        connections_.push_back(std::make_unique<RedisConnection>(
            *context, address.host, address.port, redisRoomScripts(), kReplyTimeout));
        // Added in the same step as the connection, so that one index serves both lists.
        readBatches_.push_back(std::make_unique<ReadBatch>());
    }
    subscriber_ =
        std::make_unique<RedisSubscriber>(*contexts.front(), address.host, address.port,
                                          kRoomEventsChannel, [this](const std::string& pin) {
                                              if (listener_) listener_(pin);
                                          });
}

// Answers the reads that are still queued, with a default reply, so that their callers are not
// left waiting. Reads already sent have left the batch and are not answered here.
RedisRoomStore::~RedisRoomStore() {
    for (const auto& batch : readBatches_) {
        for (auto& done : batch->done) done(RoomReply{});
    }
}

// Finds the connection whose context runs on the calling thread; none when the caller is on some
// other thread.
std::optional<std::size_t> RedisRoomStore::connectionHere() const {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i]->runsHere()) return i;
    }
    return std::nullopt;
}

// The subscriber's callback reads this member and nothing here locks it, so set it before room
// events can arrive on another thread.
void RedisRoomStore::setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

void RedisRoomStore::run(RedisCommand command) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        connections_[*here]->send(std::move(command));
        return;
    }
    RedisConnection& first = *connections_.front();
    // The reference stays good when the handler runs later, because the connection is held by
    // pointer and does not move. The handler is mutable so that the command can be moved out of
    // it.
    boost::asio::post(first.context(), [&first, command = std::move(command)]() mutable {
        first.send(std::move(command));
    });
}

void RedisRoomStore::createRoom(const std::string& client, std::int64_t total,
                                std::function<void(CreatedRoom)> done) {
    // A null create has already been answered, and `done` must not be called again.
    if (std::shared_ptr<RoomCreate> create = newRoomCreate(client, total, keys_, std::move(done))) {
        startCreate(std::move(create));
    }
}

void RedisRoomStore::reopenRoom(const std::string& client, std::int64_t total,
                                const std::string& pin, const std::string& key,
                                std::function<void(CreatedRoom)> done) {
    startCreate(reopenRoomCreate(client, total, pin, key, keys_, std::move(done)));
}

// Picks the connection once for the whole create, since sendCreate sends any further draws on the
// one it was given.
void RedisRoomStore::startCreate(std::shared_ptr<RoomCreate> create) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        sendCreate(*connections_[*here], std::move(create));
        return;
    }
    RedisConnection& first = *connections_.front();
    boost::asio::post(first.context(), [this, &first, create = std::move(create)]() mutable {
        sendCreate(first, std::move(create));
    });
}

// A PIN that is live already is drawn again, on the same connection (a reopen's is Taken).
void RedisRoomStore::sendCreate(RedisConnection& connection, std::shared_ptr<RoomCreate> create) {
    // The arguments are built afresh on each call, because another draw changes both the PIN and
    // the key. The first value counts the three Redis keys after it.
    std::vector<std::string> args = {"3",
                                     "room:" + create->pin,
                                     "limit:create:" + create->client,
                                     "limit:miss:" + create->client,
                                     create->key,
                                     std::to_string(create->total),
                                     millisecondsOf(limits_.roomIdle),
                                     std::to_string(limits_.window.count()),
                                     std::to_string(limits_.createsPerWindow)};
    // The extra arguments go last, so that the positions of the others are the same with and
    // without them.
    if (!create->verified) {
        args.emplace_back("m");
        args.push_back(std::to_string(limits_.missesPerWindow));
    }
    connection.send({kCreate, std::move(args),
                     [this, &connection, create](RedisFate fate, const redisReply* reply) {
                         // This comes before any thought of another draw: the room may have been
                         // made although no reply came, and a retry could make a second one.
                         if (isUnknown(fate)) {
                             create->done(CreatedRoom{StoreStatus::Unknown, {}, {}});
                         } else if (fate != RedisFate::Replied || !isInteger(reply)) {
                             create->done(CreatedRoom{});
                         } else if (reply->integer < 0) {
                             // A negative number means a limit was hit, 2 a miss, any other
                             // positive number that the room is made, and 0 that the PIN is live
                             // already.
                             create->done(CreatedRoom{StoreStatus::Limited, {}, {}});
                         } else if (reply->integer == 2) {
                             create->done(CreatedRoom{StoreStatus::Missing, {}, {}});
                         } else if (reply->integer > 0) {
                             create->done(CreatedRoom{StoreStatus::Ok, create->pin, create->key});
                         } else if (drawAnotherPin(*create, keys_)) {
                             sendCreate(connection, create);
                         }
                     }});
}

void RedisRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        queueRead(*here, read, std::move(done));
        return;
    }
    // The read is copied into the handler, since the caller's reference may be gone by the time it
    // runs. Batch 0 belongs to the first connection, whose context runs the handler.
    boost::asio::post(
        connections_.front()->context(),
        [this, read, done = std::move(done)]() mutable { queueRead(0, read, std::move(done)); });
}

// Has to run on the connection's own context: the batch has no lock, and that one thread is what
// keeps its lists in step.
void RedisRoomStore::queueRead(std::size_t connection, const RoomRead& read,
                               std::function<void(RoomReply)> done) {
    ReadBatch& batch = *readBatches_[connection];
    batch.keys.push_back("room:" + read.pin);
    batch.keys.push_back("limit:miss:" + read.client);
    appendReadArgs(batch.args, read);
    batch.done.push_back(std::move(done));
    if (batch.done.size() >= kMaxReadsPerRun) {
        // A full batch goes at once. If a send was posted earlier, it still runs later and takes
        // whatever has gathered since, or finds the batch empty.
        sendReads(connection);
    } else if (!batch.sendPosted) {
        batch.sendPosted = true;
        // Posting never runs the handler in place, so reads queued by handlers that run before it
        // join the same run.
        boost::asio::post(connections_[connection]->context(), [this, connection] {
            // Cleared before the send, so that a read queued from then on posts a send of its own.
            readBatches_[connection]->sendPosted = false;
            sendReads(connection);
        });
    }
}

void RedisRoomStore::sendReads(std::size_t connection) {
    ReadBatch& batch = *readBatches_[connection];
    if (batch.done.empty()) return;
    std::vector<std::string> args;
    args.reserve(1 + batch.keys.size() + 4 + batch.args.size());
    // Three reads give "6", their six keys, the five shared arguments and then eighteen of their
    // own, six for each read.
    args.push_back(std::to_string(batch.keys.size()));
    std::move(batch.keys.begin(), batch.keys.end(), std::back_inserter(args));
    args.push_back(millisecondsOf(limits_.roomIdle));
    args.push_back(millisecondsOf(limits_.roomLifetime));
    args.push_back(std::to_string(limits_.window.count()));
    args.push_back(std::to_string(limits_.missesPerWindow));
    args.emplace_back(kRoomEventsChannel);
    std::move(batch.args.begin(), batch.args.end(), std::back_inserter(args));
    // Moving the strings out leaves the lists at their old length, so they have to be emptied
    // before the next read is added.
    batch.keys.clear();
    batch.args.clear();
    // The callbacks leave the batch before the send, so a read queued while this run is under way
    // starts a new batch.
    std::vector<std::function<void(RoomReply)>> done = std::move(batch.done);
    batch.done.clear();
    connections_[connection]->send(
        {kRead, std::move(args), [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             // The answers can be matched to the reads only when there is one for each. Otherwise
             // the whole reply goes to each read, so a timeout makes all of them Unknown and an
             // error reply makes them Unavailable.
             const bool each = fate == RedisFate::Replied && reply->type == REDIS_REPLY_ARRAY &&
                               reply->elements == done.size();
             for (std::size_t i = 0; i < done.size(); ++i) {
                 done[i](each ? readReplyOf(fate, reply->element[i]) : readReplyOf(fate, reply));
             }
         }});
}

void RedisRoomStore::commandRoom(const RoomCommand& command,
                                 std::function<void(CommandReply)> done) {
    std::vector<std::string> args = roomArgs(limits_, command.pin, command.client, command.key);
    args.emplace_back(roomActionName(command.action));
    args.push_back(command.id);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(command.pin);
    args.push_back(std::to_string(limits_.commandDeadline.count()));
    run({kCommand, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(commandReplyOf(fate, reply));
         }});
}

void RedisRoomStore::reportOutcomes(const OutcomeReport& report,
                                    std::function<void(StoreStatus)> done) {
    std::vector<std::string> args = roomArgs(limits_, report.pin, report.client, report.key);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(report.pin);
    // The outcomes come last because their number varies: each adds two arguments, so three
    // outcomes add six.
    appendOutcomeArgs(args, report);
    run({kOutcome, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(statusOf(fate, reply));
         }});
}

void RedisRoomStore::setKeyProfile(const std::string& client, const std::string& pin,
                                   const std::string& key, const std::string& keys,
                                   std::function<void(StoreStatus)> done) {
    std::vector<std::string> args = roomArgs(limits_, pin, client, key);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(pin);
    args.push_back(keys);
    run({kKeys, std::move(args), [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(statusOf(fate, reply));
         }});
}

void RedisRoomStore::setSlideNumber(const std::string& client, const std::string& pin,
                                    const std::string& key, const std::optional<SlideNumber>& slide,
                                    std::function<void(StoreStatus)> done) {
    std::vector<std::string> args = roomArgs(limits_, pin, client, key);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(pin);
    args.push_back(slideNumberText(slide));
    run({kSlide, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(statusOf(fate, reply));
         }});
}

void RedisRoomStore::checkHealth(std::function<void(bool)> done) {
    // Without the subscription the answer is given at once, on the caller's thread, with nothing
    // sent to Redis.
    if (!subscriber_->subscribed()) {
        done(false);  // commands here would not wake reads held on other relays
        return;
    }
    run({kHealth, {"0"}, [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(fate == RedisFate::Replied && isInteger(reply) && reply->integer == 1);
         }});
}

// Blocks the calling thread, with a time limit on connecting and on each command. Addresses are
// tried in order until one answers, and that one decides the result; if none does, `reached` is
// not set.
RedisServerCheck checkRedisServer(const RedisAddress& address) {
    RedisServerCheck check;
    for (const auto& [host, port] : address.all()) {
        redisContext* context = redisConnectWithTimeout(host.c_str(), port, kCheckTimeout);
        // hiredis may return no context at all or one that carries an error, so both are tested
        // before use.
        if (context != nullptr && context->err == 0 &&
            redisSetTimeout(context, kCheckTimeout) == REDIS_OK) {
            auto* reply = static_cast<redisReply*>(redisCommand(context, "INFO server"));
            if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
                check.reached = true;
                check.problem = redisVersionProblem(textOf(reply));
            } else if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
                // An error reply still shows that a server is there, so it ends the search and is
                // reported as the problem. Its text is copied because the reply is freed below.
                check.reached = true;
                check.problem = "the server refused INFO: " + std::string(textOf(reply));
            }
            if (reply != nullptr) freeReplyObject(reply);
            // Whether it is a cluster is asked only of a server with no problem found. A failed
            // answer here counts as no cluster.
            if (check.reached && !check.problem) {
                reply = static_cast<redisReply*>(redisCommand(context, "INFO cluster"));
                check.cluster = reply != nullptr && reply->type == REDIS_REPLY_STRING &&
                                clusterEnabled(textOf(reply));
                if (reply != nullptr) freeReplyObject(reply);
            }
        }
        // A context whose connection failed has to be freed too, so this stands outside the test
        // for success.
        if (context != nullptr) redisFree(context);
        if (check.reached) break;
    }
    return check;
}

}  // namespace lecternix::relay
