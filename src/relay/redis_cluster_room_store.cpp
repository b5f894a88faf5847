/*
 * Runs each room operation as a script on the cluster node serving the room's slot and turns the
 * raw reply into the result given to the caller's callback. An operation picks an I/O thread with
 * onThread, builds its argument list, and passes through route and send, which use that thread's
 * own slot map and connections. A MOVED reply corrects the map and goes through send again.
 * refreshMap and askForMap fetch the map, and commands sent before the first one wait in the
 * Thread. Per-thread state has no lock, so code that touches a Thread must run on its context.
 */
#include "relay/redis_cluster_room_store.h"

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "relay/redis_cluster_routing.h"
#include "relay/redis_connection.h"
#include "relay/redis_room_replies.h"
#include "relay/redis_room_scripts.h"
#include "relay/redis_shard_subscriber.h"

namespace lecternix::relay {

namespace {

constexpr std::chrono::seconds kReplyTimeout{1};
// Redirections one command follows at most (a slot moving twice while it is sent).
constexpr int kMaxRedirects = 5;
// Commands that wait for a thread's first slot map at most; more are answered NotSent.
constexpr std::size_t kMaxWaiting = 4096;

// A create made counts for its address unconditionally (another relay's create may have come in
// between its check and this).
constexpr std::string_view kCountCreate =
    "redis.call('INCR', KEYS[1]) redis.call('EXPIRE', KEYS[1], ARGV[1], 'NX') return 0";

// The store's scripts (redisRoomScripts, then the counter), in their order.
enum Script : std::size_t { kCreate, kRead, kCommand, kOutcome, kKeys, kSlide, kHealth, kCount };

// Commands name a script by its index in this list, so the order must match the Script enum. The
// counter is appended last and kCount is 7, so redisRoomScripts has to return exactly seven
// scripts, from kCreate to kHealth.
std::vector<std::string> clusterScripts() {
    std::vector<std::string> scripts = redisRoomScripts();
    scripts.push_back(redisCounterScript());
    return scripts;
}

// Redis Cluster hashes only the text between the braces. The room's key and its events channel,
// which carries the same {PIN}, therefore share a slot, and the room's script can publish on the
// shard it runs on.
std::string roomKey(const std::string& pin) { return "room:{" + pin + "}"; }

// The key and the arguments of the head that the command, outcome, key profile and slide
// scripts share. The miss counter is on a slot of its own: a miss is counted after the script.
std::vector<std::string> roomArgs(const RelayLimits& limits, const std::string& pin,
                                  const std::string& key) {
    // The leading "1" is the script's key count: the room's key becomes KEYS[1] and the rest ARGV,
    // by position. Callers append their own arguments after these and read args[1] back as the
    // routing key, so that position must not move.
    return {"1",
            roomKey(pin),
            millisecondsOf(limits.roomIdle),
            millisecondsOf(limits.roomLifetime),
            std::to_string(limits.window.count()),
            std::to_string(limits.missesPerWindow),
            "k" + key};
}

// The status of a room script's answer {-2}: a miss for the relay to count.
bool isUncountedMiss(RedisFate fate, const redisReply* reply) {
    // The order of the tests matters: `reply` is read only once the fate is Replied, and
    // element[0] only once the array is known to hold one entry.
    return fate == RedisFate::Replied && reply->type == REDIS_REPLY_ARRAY && reply->elements == 1 &&
           isInteger(reply->element[0]) && reply->element[0]->integer == -2;
}

}  // namespace

// One I/O thread's view of the cluster: its slot map (none until the first answer), its
// connections by node, and the commands waiting for the first map.
struct RedisClusterRoomStore::Thread {
    explicit Thread(boost::asio::io_context& context) : context(context) {}

    // operator[] leaves an empty pointer for a node not seen before, which is filled here. Entries
    // stay until the store is destroyed, so the returned reference outlasts later insertions. The
    // key is host and port as given: one node known under two host names gets two connections.
    RedisConnection& connectionTo(const ClusterNode& node) {
        auto& connection = connections[{node.host, node.port}];
        if (!connection) {
            connection = std::make_unique<RedisConnection>(context, node.host, node.port,
                                                           clusterScripts(), kReplyTimeout);
        }
        return *connection;
    }

    boost::asio::io_context& context;
    std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<RedisConnection>> connections;
    // Replaced only by a map that has slots; a refresh that fails leaves the old one in use.
    std::optional<SlotMap> map;
    // True from refreshMap until askForMap has a new map or has run out of nodes to ask.
    bool refreshing = false;
    bool refreshAgain = false;  // asked for while a refresh was out
    // Filled only while `map` is empty, and emptied when the first map arrives, when no node
    // answers, or at destruction.
    std::vector<std::shared_ptr<Routed>> waiting;
};

// A command on its way to its slot's node.
struct RedisClusterRoomStore::Routed {
    // Kept so that a resend after a redirection looks up the same slot in the corrected map.
    std::uint16_t slot = 0;
    // Stays whole until the end: each attempt sends a copy of its script and arguments, and its
    // `done` gets the final answer.
    RedisCommand command;
    int redirects = 0;
};

// `contexts` must not be empty, since the subscriber is given the first. The threads are built
// before the subscriber because its slot lookup reads threads_.front().
RedisClusterRoomStore::RedisClusterRoomStore(RedisAddress seeds, RelayLimits limits,
                                             const std::vector<boost::asio::io_context*>& contexts,
                                             RoomKeys keys)
    : limits_(limits), keys_(std::move(keys)), seeds_(seeds.all()) {
    for (boost::asio::io_context* context : contexts) {
        threads_.push_back(std::make_unique<Thread>(*context));
    }
    // The subscriber lives on the first context, so its callbacks may use thread 0's map without a
    // lock. They read `map` and `listener_` at the time of the call, so a later map or listener is
    // picked up.
    subscriber_ = std::make_unique<RedisShardSubscriber>(
        *contexts.front(),
        [this](std::uint16_t slot) -> std::optional<ClusterNode> {
            const Thread& first = *threads_.front();
            const ClusterNode* node = first.map ? first.map->nodeOf(slot) : nullptr;
            if (node == nullptr) return std::nullopt;
            return *node;
        },
        [this] { refreshMap(0); },
        [this](const std::string& pin) {
            if (listener_) listener_(pin);
        });
    for (std::size_t t = 0; t < threads_.size(); ++t) {
        // Posted because a thread's state may be touched only on its own context, which is not yet
        // running here. The fetch starts when the context runs, without waiting for a first
        // command.
        boost::asio::post(threads_[t]->context, [this, t] { refreshMap(t); });
    }
}

// Connections first (their commands answered Lost or NotSent), then the waiting commands.
RedisClusterRoomStore::~RedisClusterRoomStore() {
    // Set before the connections go, because clearing them runs the callbacks made in send and
    // askForMap. With the flag set, those pass the answer on or stop, and do not open connections
    // in the map being cleared.
    destroying_ = true;
    for (const auto& thread : threads_) {
        thread->connections.clear();
        std::vector<std::shared_ptr<Routed>> waiting = std::move(thread->waiting);
        for (const auto& routed : waiting) routed->command.done(RedisFate::NotSent, nullptr);
    }
}

void RedisClusterRoomStore::setChangeListener(ChangeListener listener) {
    // A plain member that the subscriber's callback reads on the first context, so set it before
    // that context runs or on its thread.
    listener_ = std::move(listener);
}

std::int64_t RedisClusterRoomStore::keptCommands() const { return kRoomLogCommands; }

// An executor reports true only inside its context's run loop, so a call from a thread that runs
// none of the contexts gives nullopt.
std::optional<std::size_t> RedisClusterRoomStore::threadHere() const {
    for (std::size_t t = 0; t < threads_.size(); ++t) {
        if (threads_[t]->context.get_executor().running_in_this_thread()) return t;
    }
    return std::nullopt;
}

// On an I/O thread `work` runs before this returns, so an operation's `done` may be called before
// the operation itself returns, for example when send refuses the command at once. Callers must
// not hold state that this would upset.
void RedisClusterRoomStore::onThread(std::function<void(std::size_t)> work) {
    if (const std::optional<std::size_t> here = threadHere()) {
        work(*here);
        return;
    }
    boost::asio::post(threads_.front()->context, [work = std::move(work)] { work(0); });
}

// The slot comes from `key` alone and the arguments are not looked at, so `key` must be the one
// the command itself names.
void RedisClusterRoomStore::route(std::size_t t, const std::string& key, RedisCommand command) {
    auto routed = std::make_shared<Routed>();
    routed->slot = clusterKeySlot(key);
    routed->command = std::move(command);
    send(t, std::move(routed));
}

// Ends in one of three ways: the command waits for a first map, is refused as NotSent, or goes to
// the slot's node. It is entered again with the same Routed after a MOVED reply or when the first
// map arrives.
void RedisClusterRoomStore::send(std::size_t t, std::shared_ptr<Routed> routed) {
    Thread& thread = *threads_[t];
    if (!thread.map) {
        // With 4096 commands waiting, the next one is refused at once, which bounds memory while
        // no node answers.
        if (thread.waiting.size() >= kMaxWaiting) {
            routed->command.done(RedisFate::NotSent, nullptr);
            return;
        }
        thread.waiting.push_back(std::move(routed));
        // Starts a fetch if none is out, as after an earlier one found no node; otherwise it only
        // asks for another to follow.
        refreshMap(t);
        return;
    }
    const ClusterNode* node = thread.map->nodeOf(routed->slot);
    if (node == nullptr) {
        refreshMap(t);  // a replica may have taken the slot meanwhile
        routed->command.done(RedisFate::NotSent, nullptr);
        return;
    }
    // A copy, because a refresh may replace the map while the command is out and the callback
    // still needs the node's host.
    const ClusterNode target = *node;
    RedisCommand command{
        routed->command.script, routed->command.args,
        [this, t, routed, target](RedisFate fate, const redisReply* reply) {
            // From here on the callback runs when the node answers or the connection gives up, so
            // it reads the thread's state afresh.
            Thread& here = *threads_[t];
            if (destroying_) {
                routed->command.done(fate, reply);
                return;
            }
            if (fate == RedisFate::Replied && reply->type == REDIS_REPLY_ERROR) {
                // The view points into the reply, which hiredis owns and frees after the callback,
                // so nothing may keep it.
                const std::string_view error(reply->str, reply->len);
                const ClusterError kind = classifyClusterError(error);
                // Redirections are followed while the count is 0 to 4, five in all. The sixth, or
                // one that cannot be parsed, falls through to the end and reaches `done` as an
                // ordinary error reply.
                if (kind == ClusterError::Redirect && routed->redirects < kMaxRedirects) {
                    std::optional<ClusterRedirect> redirect = parseClusterRedirect(error);
                    if (redirect) {
                        // A node may leave out the host to mean its own: "MOVED 3999 :6381" from
                        // node-a becomes node-a:6381.
                        if (redirect->node.host.empty()) {
                            redirect->node.host = target.host;
                        }
                        ++routed->redirects;
                        // ASK holds for this command only, as the slot still belongs to the old
                        // node until its migration ends, so the map is left alone.
                        if (redirect->ask) {
                            // This command once to the importing node.
                            RedisConnection& to = here.connectionTo(redirect->node);
                            // ASKING covers just the next command on the same connection, so the
                            // two sends must stay together with nothing between them.
                            to.send(
                                {std::nullopt, {"ASKING"}, [](RedisFate, const redisReply*) {}});
                            // This answer goes straight to `done` without being examined for
                            // further redirections.
                            to.send({routed->command.script, routed->command.args,
                                     [routed](RedisFate f, const redisReply* r) {
                                         routed->command.done(f, r);
                                     }});
                            return;
                        }
                        // The map is corrected before the resend; otherwise send would pick the
                        // old node again, since the refresh answers only later.
                        if (here.map) here.map->move(redirect->slot, redirect->node);
                        refreshMap(t);
                        send(t, routed);
                        return;
                    }
                }
                // The node refused the command without running it, so it counts as NotSent
                // although a reply came, and the caller can tell it from one that may have run.
                if (kind == ClusterError::Unavailable) {
                    refreshMap(t);
                    routed->command.done(RedisFate::NotSent, nullptr);
                    return;
                }
            }
            // The node may be gone, so later commands need a newer map. This one is not sent
            // again: if its connection was lost after sending, it may already have run.
            if (fate != RedisFate::Replied) refreshMap(t);
            routed->command.done(fate, reply);
        }};
    thread.connectionTo(target).send(std::move(command));
}

// CLUSTER SHARDS asked of a known node (the map's primaries, then the seeds), one refresh out
// at a time on each thread; one asked for meanwhile follows it.
void RedisClusterRoomStore::refreshMap(std::size_t t) {
    Thread& thread = *threads_[t];
    if (destroying_) return;
    if (thread.refreshing) {
        // The fetch already out may describe the cluster as it was before whatever prompted this
        // call, so another has to follow.
        thread.refreshAgain = true;
        return;
    }
    thread.refreshing = true;
    thread.refreshAgain = false;
    askForMap(t, 0);
}

// Asks the nodes one by one, calling itself with the next index after each failure. With three
// primaries in the map and two seeds, candidates 0 to 2 are the primaries, 3 and 4 the seeds, and
// 5 ends the search.
void RedisClusterRoomStore::askForMap(std::size_t t, std::size_t candidate) {
    Thread& thread = *threads_[t];
    std::vector<ClusterNode> nodes;
    if (thread.map) nodes = thread.map->nodes();
    // The seeds are added even when there is a map, so the thread can recover when every node in
    // it has gone.
    for (const auto& [host, port] : seeds_) nodes.push_back(ClusterNode{host, port});
    if (candidate >= nodes.size()) {
        // No node answered: what waited for a first map is not sent.
        thread.refreshing = false;
        // Taken out before any callback runs, with `refreshing` already false: a callback may send
        // a new command, which then joins a fresh list and starts a new search instead of changing
        // the vector being walked.
        std::vector<std::shared_ptr<Routed>> waiting = std::move(thread.waiting);
        thread.waiting.clear();
        for (const auto& routed : waiting) routed->command.done(RedisFate::NotSent, nullptr);
        return;
    }
    thread.connectionTo(nodes[candidate])
        .send({std::nullopt,
               {"CLUSTER", "SHARDS"},
               [this, t, candidate, asked = nodes[candidate].host](RedisFate fate,
                                                                   const redisReply* reply) {
                   Thread& here = *threads_[t];
                   if (destroying_) return;
                   std::optional<SlotMap> map;
                   if (fate == RedisFate::Replied) {
                       map = SlotMap::fromShards(*reply, asked);
                   }
                   // A map without slots is treated like no answer, so it cannot replace one that
                   // still routes commands.
                   if (!map || map->empty()) {
                       askForMap(t, candidate + 1);
                       return;
                   }
                   // Set before the waiting commands are sent, or send would put them back in the
                   // queue.
                   here.map = std::move(map);
                   here.refreshing = false;
                   std::vector<std::shared_ptr<Routed>> waiting = std::move(here.waiting);
                   here.waiting.clear();
                   for (const auto& routed : waiting) send(t, routed);
                   // A command that waited for the first map will have set this, so a second fetch
                   // usually follows the first. If a send just above began a refresh itself,
                   // refreshMap has cleared the flag.
                   if (here.refreshAgain) refreshMap(t);
               }});
}

// Runs the counter script on the address's own slot, after the room's script has answered. If the
// counting fails, the caller gets Unknown or Unavailable in place of the miss.
void RedisClusterRoomStore::countMiss(std::size_t t, const std::string& client,
                                      std::function<void(StoreStatus)> done) {
    route(t, "limit:miss:" + client,
          {kCount,
           {"1", "limit:miss:" + client, std::to_string(limits_.window.count()),
            std::to_string(limits_.missesPerWindow)},
           [done = std::move(done)](RedisFate fate, const redisReply* reply) {
               if (isUnknown(fate)) {
                   done(StoreStatus::Unknown);
               } else if (fate != RedisFate::Replied || !isInteger(reply)) {
                   done(StoreStatus::Unavailable);
               } else {
                   // A negative answer means over the limit: -1 gives Limited, 0 or more gives
                   // Missing.
                   done(reply->integer < 0 ? StoreStatus::Limited : StoreStatus::Missing);
               }
           }});
}

void RedisClusterRoomStore::createRoom(const std::string& client, std::int64_t total,
                                       std::function<void(CreatedRoom)> done) {
    std::shared_ptr<RoomCreate> create = newRoomCreate(client, total, keys_, std::move(done));
    // `done` has been moved into newRoomCreate, so with no create there is nothing left to send or
    // answer here.
    if (!create) return;
    onThread([this, create](std::size_t t) { startCreate(t, create); });
}

void RedisClusterRoomStore::reopenRoom(const std::string& client, std::int64_t total,
                                       const std::string& pin, const std::string& key,
                                       std::function<void(CreatedRoom)> done) {
    std::shared_ptr<RoomCreate> create =
        reopenRoomCreate(client, total, pin, key, keys_, std::move(done));
    onThread([this, create](std::size_t t) { startCreate(t, create); });
}

// A reopen whose key does not verify is a miss alone; else the address's create counter is
// checked, then the room made.
void RedisClusterRoomStore::startCreate(std::size_t t, std::shared_ptr<RoomCreate> create) {
    if (!create->verified) {
        countMiss(t, create->client, [create](StoreStatus status) {
            create->done(CreatedRoom{status, {}, {}});
        });
        return;
    }
    const std::string counter = "limit:create:" + create->client;
    // Without a script index the arguments are a plain Redis command. GET only reads the counter;
    // the create is counted in sendCreate once the room exists.
    route(t, counter,
          {std::nullopt,
           {"GET", counter},
           [this, t, create](RedisFate fate, const redisReply* reply) {
               // A nil reply is normal: the address has no counter yet, which is a count of 0
               // below. Other reply types, errors included, end the create before anything is
               // written.
               if (fate != RedisFate::Replied ||
                   (reply->type != REDIS_REPLY_NIL && reply->type != REDIS_REPLY_STRING)) {
                   create->done(CreatedRoom{});  // nothing was written
                   return;
               }
               const std::int64_t count =
                   reply->type == REDIS_REPLY_STRING ? std::atoll(reply->str) : 0;
               // With a limit of 10, a count of 9 still lets the create through and a count of 10
               // is refused.
               if (count >= limits_.createsPerWindow) {
                   create->done(CreatedRoom{StoreStatus::Limited, {}, {}});
                   return;
               }
               sendCreate(t, create);
           }});
}

// A PIN that is live already is drawn again (a reopen's is Taken); a room made counts one
// create for its address.
void RedisClusterRoomStore::sendCreate(std::size_t t, std::shared_ptr<RoomCreate> create) {
    std::vector<std::string> args = {"1",
                                     roomKey(create->pin),
                                     create->key,
                                     std::to_string(create->total),
                                     millisecondsOf(limits_.roomIdle),
                                     std::to_string(limits_.window.count()),
                                     std::to_string(limits_.createsPerWindow)};
    // Copied first because `args` is moved in the same call, and the order in which function
    // arguments are evaluated is not fixed.
    const std::string key = args[1];
    route(t, key,
          {kCreate, std::move(args), [this, t, create](RedisFate fate, const redisReply* reply) {
               // The create may have run without its answer arriving, so the room may exist; it is
               // neither retried nor counted.
               if (isUnknown(fate)) {
                   create->done(CreatedRoom{StoreStatus::Unknown, {}, {}});
               } else if (fate != RedisFate::Replied || !isInteger(reply) || reply->integer < 0) {
                   create->done(CreatedRoom{});
               } else if (reply->integer > 0) {
                   const std::string counter = "limit:create:" + create->client;
                   // Sent without waiting: its answer is ignored and the room is reported Ok at
                   // once. The NX on EXPIRE sets an expiry only when there is none, so the window
                   // runs from the first create counted and later ones do not extend it.
                   route(t, counter,
                         {std::nullopt,
                          {"EVAL", std::string(kCountCreate), "1", counter,
                           std::to_string(limits_.window.count())},
                          [](RedisFate, const redisReply*) {}});
                   // The script's answer decides the outcome: above 0 the room was made, 0 means
                   // the PIN is in use, and below 0 is a failure handled above.
                   create->done(CreatedRoom{StoreStatus::Ok, create->pin, create->key});
               } else if (drawAnotherPin(*create, keys_)) {
                   // The arguments are rebuilt from `create`, so the new PIN gives a new key and
                   // may lead to another node.
                   sendCreate(t, create);
               }
           }});
}

void RedisClusterRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    onThread([this, read, done = std::move(done)](std::size_t t) mutable {
        // A read with a key goes straight to the room, one round trip unless it turns out to be a
        // miss.
        if (read.key) {
            sendRead(t, read, false, std::move(done));
            return;
        }
        // Without a key the address's miss limit may refuse the read: its counter first.
        const std::string counter = "limit:miss:" + read.client;
        route(t, counter,
              {std::nullopt,
               {"GET", counter},
               [this, t, read, done = std::move(done)](RedisFate fate,
                                                       const redisReply* reply) mutable {
                   // If the counter cannot be read the room is not read either, and the caller
                   // gets a default RoomReply.
                   if (fate != RedisFate::Replied ||
                       (reply->type != REDIS_REPLY_NIL && reply->type != REDIS_REPLY_STRING)) {
                       done(RoomReply{});
                       return;
                   }
                   const std::int64_t count =
                       reply->type == REDIS_REPLY_STRING ? std::atoll(reply->str) : 0;
                   sendRead(t, read, count >= limits_.missesPerWindow, std::move(done));
               }});
    });
}

void RedisClusterRoomStore::sendRead(std::size_t t, const RoomRead& read, bool limited,
                                     std::function<void(RoomReply)> done) {
    // `limited` reaches the script as a miss limit of 0. With 20 misses allowed, a count of 19
    // sends "20" and a count of 20 sends "0".
    std::vector<std::string> args = {"1",
                                     roomKey(read.pin),
                                     millisecondsOf(limits_.roomIdle),
                                     millisecondsOf(limits_.roomLifetime),
                                     std::to_string(limits_.window.count()),
                                     limited ? "0" : std::to_string(limits_.missesPerWindow),
                                     roomEventsChannel(read.pin)};
    appendReadArgs(args, read);
    const std::string key = args[1];
    route(t, key,
          {kRead, std::move(args),
           [this, t, client = read.client, done = std::move(done)](RedisFate fate,
                                                                   const redisReply* reply) {
               // The read script wraps its answers in an outer array, and a single read gets one
               // entry. An uncounted miss is therefore [[-2]] here, where the other room scripts
               // answer [-2].
               const bool one = fate == RedisFate::Replied && reply->type == REDIS_REPLY_ARRAY &&
                                reply->elements == 1;
               if (one && isUncountedMiss(fate, reply->element[0])) {
                   countMiss(t, client, [done](StoreStatus status) {
                       RoomReply room;
                       room.status = status;
                       done(room);
                   });
                   return;
               }
               // When the reply does not have that shape, as with an error or a lost connection,
               // it goes whole to readReplyOf, which also takes the fate.
               done(one ? readReplyOf(fate, reply->element[0]) : readReplyOf(fate, reply));
           }});
}

void RedisClusterRoomStore::commandRoom(const RoomCommand& command,
                                        std::function<void(CommandReply)> done) {
    // The command is captured by value because the work may be posted and run after the caller's
    // reference has gone.
    onThread([this, command, done = std::move(done)](std::size_t t) mutable {
        std::vector<std::string> args = roomArgs(limits_, command.pin, command.key);
        // The script reads these by position after the shared head, so their order here must match
        // the script's.
        args.emplace_back(roomActionName(command.action));
        args.push_back(command.id);
        args.push_back(roomEventsChannel(command.pin));
        args.push_back(command.pin);
        args.push_back(std::to_string(limits_.commandDeadline.count()));
        const std::string key = args[1];
        route(t, key,
              {kCommand, std::move(args),
               [this, t, client = command.client, done = std::move(done)](RedisFate fate,
                                                                          const redisReply* reply) {
                   // The room's script has finished by now, so the miss is counted by a second
                   // command, usually on another node, and the caller is answered only after that.
                   if (isUncountedMiss(fate, reply)) {
                       countMiss(t, client, [done](StoreStatus status) {
                           CommandReply answer;
                           answer.status = status;
                           done(answer);
                       });
                       return;
                   }
                   done(commandReplyOf(fate, reply));
               }});
    });
}

// `args` must start as roomArgs builds it, since args[1] is used as the routing key. `script` is
// an index from the Script enum.
void RedisClusterRoomStore::runStatusScript(std::size_t t, std::size_t script,
                                            std::vector<std::string> args,
                                            const std::string& client,
                                            std::function<void(StoreStatus)> done) {
    const std::string room = args[1];
    route(t, room,
          {script, std::move(args),
           [this, t, client, done = std::move(done)](RedisFate fate, const redisReply* reply) {
               if (isUncountedMiss(fate, reply)) {
                   // `done` is copied here because the lambda is not mutable and its captures are
                   // const.
                   countMiss(t, client, done);
                   return;
               }
               done(statusOf(fate, reply));
           }});
}

void RedisClusterRoomStore::reportOutcomes(const OutcomeReport& report,
                                           std::function<void(StoreStatus)> done) {
    onThread([this, report, done = std::move(done)](std::size_t t) mutable {
        std::vector<std::string> args = roomArgs(limits_, report.pin, report.key);
        args.push_back(roomEventsChannel(report.pin));
        args.push_back(report.pin);
        // The report's own arguments go last, after the shared head, the channel and the PIN.
        appendOutcomeArgs(args, report);
        runStatusScript(t, kOutcome, std::move(args), report.client, std::move(done));
    });
}

void RedisClusterRoomStore::setKeyProfile(const std::string& client, const std::string& pin,
                                          const std::string& key, const std::string& keys,
                                          std::function<void(StoreStatus)> done) {
    onThread([this, client, pin, key, keys, done = std::move(done)](std::size_t t) mutable {
        std::vector<std::string> args = roomArgs(limits_, pin, key);
        args.push_back(roomEventsChannel(pin));
        args.push_back(pin);
        // The key profile follows the channel and PIN, the same place the slide number takes in
        // setSlideNumber.
        args.push_back(keys);
        runStatusScript(t, kKeys, std::move(args), client, std::move(done));
    });
}

void RedisClusterRoomStore::setSlideNumber(const std::string& client, const std::string& pin,
                                           const std::string& key,
                                           const std::optional<SlideNumber>& slide,
                                           std::function<void(StoreStatus)> done) {
    onThread([this, client, pin, key, slide, done = std::move(done)](std::size_t t) mutable {
        std::vector<std::string> args = roomArgs(limits_, pin, key);
        args.push_back(roomEventsChannel(pin));
        args.push_back(pin);
        args.push_back(slideNumberText(slide));
        runStatusScript(t, kSlide, std::move(args), client, std::move(done));
    });
}

void RedisClusterRoomStore::watchRoom(const std::string& pin, bool watched) {
    // Handed over on the calling thread, without onThread, so the subscriber receives the call
    // wherever it was made.
    subscriber_->watch(pin, watched);
}

// `done` may be called at once on the calling thread when the subscriber is unhealthy; otherwise
// it is called on an I/O thread.
void RedisClusterRoomStore::checkHealth(std::function<void(bool)> done) {
    if (!subscriber_->healthy()) {
        done(false);  // commands here would not wake reads held on other relays
        return;
    }
    onThread([this, done = std::move(done)](std::size_t t) mutable {
        // The health script on the primary serving the slot of "{health}".
        route(t, "{health}",
              {kHealth, {"0"}, [done = std::move(done)](RedisFate fate, const redisReply* reply) {
                   done(fate == RedisFate::Replied && isInteger(reply) && reply->integer == 1);
               }});
    });
}

}  // namespace lecternix::relay
