// Both stores held to one behaviour through the store interface: the room rules, the log, the
// limits and the expiry. The Redis store runs against a private redis-server, on I/O contexts of
// the test's own, as the relay runs it.
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "redis_cluster_process.h"
#include "redis_process.h"
#include "relay/memory_room_store.h"
#include "relay/redis_cluster_room_store.h"
#include "relay/redis_connection.h"
#include "relay/redis_room_scripts.h"
#include "relay/redis_room_store.h"
#include "relay/room_keys.h"
#include "room_log_cases.h"
#include "support/free_ports.h"

namespace lecternix::relay {
namespace {

using namespace std::chrono_literals;

// I/O contexts with one thread each, as the relay's server has; started on first use.
class IoThreads {
public:
    // Only the contexts are made here, so that stores can be given their pointers before any
    // handler runs; the threads come with start().
    explicit IoThreads(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // The argument 1 is Asio's concurrency hint: one thread at a time will run this
            // context. start() keeps to that with one thread for each context.
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        }
    }
    // Joining here as well covers an owner that never called stop(): a std::thread destroyed while
    // still joinable ends the program.
    ~IoThreads() { stop(); }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The pointers stay owned by this object and must not be used after it is gone. Since each
    // context sits behind its own unique_ptr, its address doesn't change.
    std::vector<boost::asio::io_context*> contexts() const {
        std::vector<boost::asio::io_context*> all;
        for (const auto& context : contexts_) all.push_back(context.get());
        return all;
    }
    // From any thread.
    void start() {
        std::lock_guard lock(mutex_);
        // Each fixture helper calls start() before it uses a store, and tests may do so from
        // several threads at once. The lock and this check make the second and later calls do
        // nothing.
        if (!threads_.empty()) return;
        for (const auto& context : contexts_) {
            threads_.emplace_back([context = context.get()] {
                // Without the guard run() would return as soon as the context had nothing to do,
                // for example before the first request is posted. The guard lives on the thread's
                // stack for as long as run() does; stop() on the context ends run() in spite of
                // it.
                const auto work = boost::asio::make_work_guard(*context);
                context->run();
            });
        }
    }
    void stop() {
        // The lock is held while joining, so a handler on one of these threads must not call
        // start() or stop(): it would wait for the lock while this waits for the handler. As no
        // context is restarted, stop() is final; threads started later would leave run() at once.
        std::lock_guard lock(mutex_);
        // Every context is told to stop before any thread is joined, so a handler still running on
        // one thread isn't fed further work by another while the join waits.
        for (const auto& context : contexts_) context->stop();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The PINs a store's change listener was told, in order.
class ToldPins {
public:
    RoomStore::ChangeListener listener() {
        return [this](const std::string& pin) {
            std::lock_guard lock(mutex_);
            pins_.push_back(pin);
            changed_.notify_all();
        };
    }
    // The first `count` PINs told, waiting 10 s at most for them.
    std::vector<std::string> first(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return pins_.size() >= count; });
        return {pins_.begin(),
                pins_.begin() + static_cast<std::ptrdiff_t>(std::min(count, pins_.size()))};
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return pins_.size();
    }
    // Waits (10 s at most) for `pin` to be told and leaves that telling out; false when it
    // was not told.
    bool takeOne(const std::string& pin) {
        std::unique_lock lock(mutex_);
        const auto told = [&] { return std::find(pins_.begin(), pins_.end(), pin); };
        if (!changed_.wait_for(lock, 10s, [&] { return told() != pins_.end(); })) return false;
        pins_.erase(told());
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pins_;
};

enum class Kind { Memory, Redis, Cluster };

class RoomStoreTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis) {
            if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
            redis_ = std::make_unique<test::RedisProcess>();
            ASSERT_TRUE(redis_->ready()) << "redis-server did not start";
        }
        if (GetParam() == Kind::Cluster) {
            if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
            cluster_ = std::make_unique<test::RedisClusterProcess>();
            ASSERT_TRUE(cluster_->ready()) << "the Redis Cluster did not start";
        }
    }
    // Stores are destroyed while no context runs, as in the relay.
    void TearDown() override {
        io_.stop();
        stores_.clear();
    }

    // A store owned by the fixture; the I/O threads start once the stores are made.
    RoomStore* makeStore(RelayLimits limits = {}, RoomStore::ChangeListener listener = {},
                         const RoomKeys& keys = RoomKeys()) {
        if (GetParam() == Kind::Memory) {
            stores_.push_back(
                std::make_unique<MemoryRoomStore>(limits, &MemoryRoomStore::Clock::now, keys));
        } else if (GetParam() == Kind::Redis) {
            stores_.push_back(std::make_unique<RedisRoomStore>(
                RedisAddress{"127.0.0.1", redis_->port()}, limits, io_.contexts(), keys));
        } else {
            RedisAddress seeds{"127.0.0.1", cluster_->ports().front()};
            for (std::size_t i = 1; i < cluster_->ports().size(); ++i) {
                seeds.further.emplace_back("127.0.0.1", cluster_->ports()[i]);
            }
            stores_.push_back(std::make_unique<RedisClusterRoomStore>(std::move(seeds), limits,
                                                                      io_.contexts(), keys));
        }
        if (listener) stores_.back()->setChangeListener(std::move(listener));
        return stores_.back().get();
    }

    CreatedRoom create(RoomStore& store, const std::string& client = "192.0.2.1",
                       std::int64_t total = 120) {
        io_.start();
        std::promise<CreatedRoom> done;
        store.createRoom(client, total, [&](CreatedRoom room) { done.set_value(std::move(room)); });
        return wait(done.get_future());
    }
    // A room whose changes the listener is to hear, as a relay that holds requests for it:
    // watched (RoomStore::watchRoom). The cluster store subscribes to its shard's channel and
    // tells the PIN once that holds; that is waited for and left out of `told`.
    CreatedRoom createWatched(RoomStore& store, ToldPins& told) {
        CreatedRoom room = create(store);
        if (room.status != StoreStatus::Ok) return room;
        store.watchRoom(room.pin, true);
        if (GetParam() == Kind::Cluster) {
            EXPECT_TRUE(told.takeOne(room.pin)) << "subscribed";
        }
        return room;
    }
    RoomReply read(RoomStore& store, const std::string& pin,
                   const std::string& client = "192.0.2.1") {
        return read(store, RoomRead{client, pin, std::nullopt, std::nullopt, std::nullopt});
    }
    RoomReply read(RoomStore& store, const RoomRead& request) {
        io_.start();
        std::promise<RoomReply> done;
        store.readRoom(request, [&](RoomReply reply) { done.set_value(std::move(reply)); });
        return wait(done.get_future());
    }
    CommandReply command(RoomStore& store, const std::string& pin, const std::string& key,
                         RoomAction action, const std::string& client = "192.0.2.1",
                         const std::string& id = {}) {
        io_.start();
        std::promise<CommandReply> done;
        store.commandRoom(RoomCommand{client, pin, key, action, id},
                          [&](CommandReply reply) { done.set_value(std::move(reply)); });
        return wait(done.get_future());
    }
    StoreStatus report(RoomStore& store, const CreatedRoom& room,
                       std::vector<OutcomeReport::Entry> outcomes) {
        io_.start();
        std::promise<StoreStatus> done;
        store.reportOutcomes(OutcomeReport{"192.0.2.1", room.pin, room.key, std::move(outcomes)},
                             [&](StoreStatus status) { done.set_value(status); });
        return wait(done.get_future());
    }
    RoomReply readAfter(RoomStore& store, const CreatedRoom& room, std::int64_t after,
                        std::optional<std::chrono::milliseconds> follow = std::nullopt) {
        std::optional<FollowMark> mark;
        if (follow) mark = FollowMark{*follow, {}, std::nullopt, false};
        return read(store, RoomRead{"192.0.2.1", room.pin, room.key, after, mark});
    }
    // Waits (10 s at most) until the store is healthy as `wanted`; the Redis store connects and
    // subscribes a moment after it is made or after the server is back.
    bool becomesHealthy(RoomStore& store, bool wanted = true) {
        for (int i = 0; i < 200; ++i) {
            if (healthy(store) == wanted) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool healthy(RoomStore& store) {
        io_.start();
        std::promise<bool> done;
        store.checkHealth([&](bool ok) { done.set_value(ok); });
        return wait(done.get_future());
    }

    // What Redis says the room's hash takes (MEMORY USAGE, every field counted).
    std::size_t redisMemoryOf(const std::string& pin) const {
        const std::string key = cluster_ ? "room:{" + pin + "}" : "room:" + pin;
        const std::uint16_t port = cluster_ ? cluster_->primaryFor(key) : redis_->port();
        redisContext* context = redisConnectWithTimeout("127.0.0.1", port, {2, 0});
        std::size_t bytes = 0;
        if (context != nullptr && context->err == 0) {
            auto* reply = static_cast<redisReply*>(
                redisCommand(context, "MEMORY USAGE %s SAMPLES 0", key.c_str()));
            if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER) {
                bytes = static_cast<std::size_t>(reply->integer);
            }
            if (reply != nullptr) freeReplyObject(reply);
        }
        if (context != nullptr) redisFree(context);
        return bytes;
    }

    template <typename T>
    static T wait(std::future<T> future) {
        // An answer later than 10 s fails the test, but get() still waits for it. The callbacks
        // write to promises on the callers' stacks, so returning without the answer would let a
        // late one write to a promise that no longer exists.
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    std::unique_ptr<test::RedisProcess> redis_;
    std::unique_ptr<test::RedisClusterProcess> cluster_;
    IoThreads io_{2};
    std::vector<std::unique_ptr<RoomStore>> stores_;
};

TEST_P(RoomStoreTest, CommandsFollowTheRoomRules) {
    auto store = makeStore();
    const CreatedRoom room = create(*store, "192.0.2.1", 3);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    EXPECT_TRUE(isRoomPin(room.pin));
    // The expected state is worked out with applyRoomAction alone, which is never told the 3 given
    // to create(). The state a store keeps therefore must not depend on that total, even after the
    // third Next.
    RoomState expected;
    EXPECT_EQ(read(*store, room.pin).state, expected);
    const RoomAction actions[] = {RoomAction::Next,     RoomAction::Next,     RoomAction::Next,
                                  RoomAction::Blackout, RoomAction::Prev,     RoomAction::Prev,
                                  RoomAction::Prev,     RoomAction::Blackout, RoomAction::Next};
    for (RoomAction action : actions) {
        expected = applyRoomAction(expected, action);
        SCOPED_TRACE(::testing::Message() << "seq " << expected.seq);
        const CommandReply reply = command(*store, room.pin, room.key, action);
        ASSERT_EQ(reply.status, StoreStatus::Ok);
        EXPECT_EQ(reply.state, expected);
        // The reply and a separate read are both compared, so a store that answers with the new
        // state but doesn't keep it fails here, at the step named by the trace.
        EXPECT_EQ(read(*store, room.pin).state, expected);
    }
    EXPECT_TRUE(healthy(*store));
}

TEST_P(RoomStoreTest, MissesAreCountedAndLimited) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    // The misses are made from an address of its own, so the limit they reach can't touch the
    // default client that checks the room at the end.
    const std::string prober = "198.51.100.66";
    // Ten rounds of one read and one command make 20 misses, and the 20th is still answered
    // Missing. Reads and commands have to share one count: with separate counts each would stand
    // at 10 and the requests below would not be Limited.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(*store, "", prober).status, StoreStatus::Missing);
        ASSERT_EQ(command(*store, room.pin, "", RoomAction::Next, prober).status,
                  StoreStatus::Missing);
    }
    // The PIN is right this time and the answer is still Limited, so the address can't go on to
    // find out which PINs exist.
    EXPECT_EQ(read(*store, room.pin, prober).status, StoreStatus::Limited);
    EXPECT_EQ(command(*store, room.pin, room.key + "x", RoomAction::Next, prober).status,
              StoreStatus::Limited);
    EXPECT_EQ(read(*store, room.pin).status, StoreStatus::Ok);
    EXPECT_EQ(read(*store, room.pin).state, RoomState{}) << "refused commands change nothing";
}

// A store keeps a log, or says it keeps none (and then answers reads with the state alone).
#define SKIP_WITHOUT_LOG(store)                                                         \
    if ((store).keptCommands() == 0) GTEST_SKIP() << "this store keeps no command log"; \
    ASSERT_EQ((store).keptCommands(), kRoomLogCommands)

TEST_P(RoomStoreTest, CommandsAreLoggedWithIdsAndOutcomesAndEachChangeIsTold) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    SKIP_WITHOUT_LOG(*store);
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const std::string client = "192.0.2.1";

    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next, client, "a").command,
              (LoggedCommand{1, RoomAction::Next, "a", std::nullopt}));
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Blackout).command.seq, 2);
    const CommandReply repeated =
        command(*store, room.pin, room.key, RoomAction::Prev, client, "a");
    EXPECT_EQ(repeated.status, StoreStatus::Ok);
    EXPECT_EQ(repeated.command, (LoggedCommand{1, RoomAction::Next, "a", std::nullopt}));
    EXPECT_EQ(repeated.state, (RoomState{2, 2, true})) << "the repeat applied nothing";
    EXPECT_EQ(told.first(2), std::vector<std::string>(2, room.pin)) << "two commands applied";

    const auto report = [&](const std::string& key, std::vector<OutcomeReport::Entry> entries) {
        std::promise<StoreStatus> done;
        store->reportOutcomes(OutcomeReport{client, room.pin, key, std::move(entries)},
                              [&](StoreStatus status) { done.set_value(status); });
        return wait(done.get_future());
    };
    const CommandOutcome refused{false, "Grant keyboard access first"};
    EXPECT_EQ(report(room.key + "x", {{1, {true, ""}}}), StoreStatus::Missing);
    EXPECT_EQ(report(room.key, {{2, refused}, {1, {true, ""}}, {2, {true, ""}}, {9, {true, ""}}}),
              StoreStatus::Ok);
    EXPECT_EQ(report(room.key, {{1, {false, "late"}}}), StoreStatus::Ok);
    // Told in order: a change told after these shows that neither the wrong key's report nor
    // the outcome already known was one.
    const CreatedRoom other = createWatched(*store, told);
    ASSERT_EQ(command(*store, other.pin, other.key, RoomAction::Next).status, StoreStatus::Ok);
    EXPECT_EQ(told.first(4), (std::vector<std::string>{room.pin, room.pin, room.pin, other.pin}));

    const RoomReply log = read(*store, RoomRead{client, room.pin, room.key, 0, std::nullopt});
    ASSERT_EQ(log.status, StoreStatus::Ok);
    EXPECT_EQ(log.log, (LogSlice{{{1, RoomAction::Next, "a", CommandOutcome{true, ""}},
                                  {2, RoomAction::Blackout, "", refused}},
                                 0}));
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next, client, "a").command.outcome,
              (CommandOutcome{true, ""}));
    EXPECT_EQ(read(*store, RoomRead{client, room.pin, room.key, 7, std::nullopt}).log, LogSlice{})
        << "a read ahead of the room";
}

// A receiver's read that ends and is held again at once ends the room's watch and starts it
// again before the store heard back: the room must go on hearing its changes, told once each.
TEST_P(RoomStoreTest, ARoomWatchedAgainAtOnceHearsEachChangeOnce) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    SKIP_WITHOUT_LOG(*store);
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    for (int round = 0; round < 3; ++round) {
        store->watchRoom(room.pin, false);
        store->watchRoom(room.pin, true);
        if (GetParam() == Kind::Cluster) {
            ASSERT_TRUE(told.takeOne(room.pin)) << "subscribed again";
        }
        // Told in order: the other room's change after this one's shows nothing else came.
        const CreatedRoom other = createWatched(*store, told);
        ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Next).status, StoreStatus::Ok);
        ASSERT_EQ(command(*store, other.pin, other.key, RoomAction::Next).status, StoreStatus::Ok);
        EXPECT_EQ(told.first(2), (std::vector<std::string>{room.pin, other.pin})) << round;
        ASSERT_TRUE(told.takeOne(room.pin));
        ASSERT_TRUE(told.takeOne(other.pin));
        store->watchRoom(other.pin, false);
    }
}

TEST_P(RoomStoreTest, AReceiversReadMarksTheRoomFollowed) {
    auto store = makeStore();
    SKIP_WITHOUT_LOG(*store);
    const CreatedRoom room = create(*store);
    const std::string client = "192.0.2.1";
    const RoomRead phone{client, room.pin, room.key, std::nullopt, std::nullopt};
    EXPECT_FALSE(read(*store, phone).following);
    EXPECT_FALSE(command(*store, room.pin, room.key, RoomAction::Next).following);
    EXPECT_FALSE(read(*store, phone).following) << "neither a phone's read nor a command marks it";
    RoomRead receiver = phone;
    receiver.follow = FollowMark{10s, {}, std::nullopt, false};
    EXPECT_TRUE(read(*store, receiver).following);
    EXPECT_TRUE(read(*store, phone).following);
    EXPECT_TRUE(command(*store, room.pin, room.key, RoomAction::Next).following);
}

TEST_P(RoomStoreTest, TheRoomsKeyPassesTheMissLimitOfItsAddress) {
    auto store = makeStore();
    SKIP_WITHOUT_LOG(*store);
    const CreatedRoom room = create(*store);
    const std::string nat = "198.51.100.77";
    // 20 misses bring the address to its limit. What follows separates the three cases: no key and
    // a wrong key are Limited, the right key is served for a read, a command and a report.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(read(*store, "", nat).status, StoreStatus::Missing);
    EXPECT_EQ(read(*store, room.pin, nat).status, StoreStatus::Limited);
    EXPECT_EQ(
        read(*store, RoomRead{nat, room.pin, room.key + "x", std::nullopt, std::nullopt}).status,
        StoreStatus::Limited);
    EXPECT_EQ(read(*store, RoomRead{nat, room.pin, room.key, 0, std::nullopt}).status,
              StoreStatus::Ok);
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next, nat).status, StoreStatus::Ok);
    std::promise<StoreStatus> reported;
    // The command just above was the room's first, so seq 1 exists and the report has something to
    // set.
    store->reportOutcomes(OutcomeReport{nat, room.pin, room.key, {{1, {true, ""}}}},
                          [&](StoreStatus status) { reported.set_value(status); });
    EXPECT_EQ(wait(reported.get_future()), StoreStatus::Ok);
}

TEST_P(RoomStoreTest, CreatesAreLimitedPerClient) {
    auto store = makeStore();
    // The limit is per address: ten creates pass, the eleventh is Limited, and another address can
    // still create.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(create(*store, "192.0.2.9").status, StoreStatus::Ok);
    EXPECT_EQ(create(*store, "192.0.2.9").status, StoreStatus::Limited);
    EXPECT_EQ(create(*store, "192.0.2.10").status, StoreStatus::Ok);
}

TEST_P(RoomStoreTest, RoomsEndWhenIdleAndAtTheirLifetime) {
    RelayLimits limits;
    limits.roomIdle = 2s;
    limits.roomLifetime = 3s;
    auto store = makeStore(limits);
    const CreatedRoom idle = create(*store);
    const CreatedRoom busy = create(*store);
    ASSERT_EQ(idle.status, StoreStatus::Ok);
    ASSERT_EQ(busy.status, StoreStatus::Ok);
    std::this_thread::sleep_for(1200ms);
    // With an idle time of 2 s and a lifetime of 3 s, this read at about 1.2 s moves the idle end
    // of `busy` from 2 s to 3.2 s. At the next check, about 2.4 s, `idle` has ended and `busy` has
    // not.
    ASSERT_EQ(read(*store, busy.pin).status, StoreStatus::Ok);  // a use: idle time starts again
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(read(*store, idle.pin).status, StoreStatus::Missing);
    EXPECT_EQ(read(*store, busy.pin).status, StoreStatus::Ok);
    // The last read at about 2.4 s would keep the room until 4.4 s by its idle time. Now it is
    // about 4.1 s, so only the lifetime of 3 s can have ended it. A pause of 2 s or more would no
    // longer tell the two rules apart.
    std::this_thread::sleep_for(1700ms);  // past the lifetime though used a moment ago
    EXPECT_EQ(command(*store, busy.pin, busy.key, RoomAction::Next).status, StoreStatus::Missing);
}

// Every reply of a live room says how long it lives on unused, the sooner of its idle and its
// lifetime end, so that a hold on it can learn of its end (nothing else tells of it).
TEST_P(RoomStoreTest, RepliesTellHowLongTheRoomLivesOnUnused) {
    struct Case {
        const char* name;
        std::chrono::seconds idle;
        std::chrono::seconds lifetime;
        std::chrono::seconds endsIn;  // right after the room is used
    };
    // Each case puts one end far beyond the other, so a store that reports the wrong one misses by
    // minutes or hours: 30 min in place of 60 s, or 12 h in place of 40 s.
    const Case cases[] = {
        {"the lifetime ends first", 30min, 60s, 60s},
        {"the idle time ends first", 40s, 12h, 40s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits limits;
        limits.roomIdle = c.idle;
        limits.roomLifetime = c.lifetime;
        auto store = makeStore(limits);
        const CreatedRoom room = create(*store);
        ASSERT_EQ(room.status, StoreStatus::Ok);
        // Within 10 s of the end as configured: the test takes far less than that between the
        // use and the reply, and an end of another rule would be minutes or hours away.
        const auto expectNear = [&](std::chrono::milliseconds endsIn, const char* what) {
            // In the second case the reply has to lie above 30 s and at most at 40 s. The upper
            // bound is exact, since a room can't live longer unused than its configured time.
            EXPECT_LE(endsIn, c.endsIn) << what;
            EXPECT_GT(endsIn, c.endsIn - 10s) << what;
        };
        expectNear(read(*store, room.pin).endsIn, "a read");
        expectNear(readAfter(*store, room, 0).endsIn, "a log read");
        const CommandReply applied =
            command(*store, room.pin, room.key, RoomAction::Next, "192.0.2.1", "tap-1");
        ASSERT_EQ(applied.status, StoreStatus::Ok);
        expectNear(applied.endsIn, "a command");
        // The same id makes this a repeat, answered from the log when the store keeps one and
        // applying nothing. It is checked separately so that this way to a reply fills in endsIn
        // too.
        const CommandReply repeated =
            command(*store, room.pin, room.key, RoomAction::Next, "192.0.2.1", "tap-1");
        ASSERT_EQ(repeated.status, StoreStatus::Ok);
        expectNear(repeated.endsIn, "a repeated command");
    }
}

TEST_P(RoomStoreTest, ManyConcurrentCreatesGetDistinctPins) {
    auto store = makeStore();
    std::vector<std::string> pins;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Every create comes from its own address; the ten of one thread from a single
                // address would use up the whole allowance of that address. The four threads also
                // meet in IoThreads::start(), which its lock allows for.
                const CreatedRoom room =
                    create(*store, "10.0." + std::to_string(t) + "." + std::to_string(i));
                std::lock_guard lock(mutex);
                // A failed create is recorded as an empty PIN, not dropped. After the sort, two
                // failures show up as equal neighbours and a single one as an empty front element,
                // so the checks below catch both.
                pins.push_back(room.status == StoreStatus::Ok ? room.pin : "");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::sort(pins.begin(), pins.end());
    EXPECT_EQ(std::adjacent_find(pins.begin(), pins.end()), pins.end());
    EXPECT_EQ(pins.size(), 40U);
    EXPECT_FALSE(pins.front().empty());
}

TEST_P(RoomStoreTest, EveryTapIsLoggedInOrderOrCountedAsMissed) {
    auto store = makeStore();
    int client = 0;
    for (const test::RoomLogCase& c : test::roomLogCases()) {
        SCOPED_TRACE(c.name);
        // A new address for each case keeps the number of cases free of the limit of ten creates
        // per client.
        const CreatedRoom room = create(*store, "10.1.0." + std::to_string(++client));
        ASSERT_EQ(room.status, StoreStatus::Ok);
        for (RoomAction action : c.taps) {
            ASSERT_EQ(command(*store, room.pin, room.key, action).status, StoreStatus::Ok);
        }
        const RoomReply reply = readAfter(*store, room, c.after);
        ASSERT_EQ(reply.status, StoreStatus::Ok);
        EXPECT_EQ(reply.state, c.state);
        EXPECT_EQ(test::actionsOf(reply.log), c.commands);
        EXPECT_EQ(reply.log.missed, c.missed);
        for (std::size_t i = 0; i < reply.log.commands.size(); ++i) {
            const LoggedCommand& logged = reply.log.commands[i];
            // The slice has to begin with the command right after `after` and go on without a gap:
            // for an `after` of 3 the entries are seq 4, 5, 6 and so on. ASSERT stops at the first
            // wrong one instead of failing for every entry behind it.
            ASSERT_EQ(logged.seq, c.after + 1 + static_cast<std::int64_t>(i));
            EXPECT_EQ(logged.id, "");
            EXPECT_FALSE(logged.outcome);
        }
        EXPECT_EQ(read(*store, room.pin).log, LogSlice{}) << "a plain poll reads no log";
    }
}

TEST_P(RoomStoreTest, ARepeatedIdIsAnsweredFromTheLogWithItsOutcome) {
    using enum RoomAction;
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const std::string client = "192.0.2.1";
    const CommandReply first = command(*store, room.pin, room.key, Next, client, "tap-1");
    ASSERT_EQ(first.status, StoreStatus::Ok);
    EXPECT_EQ(first.command, (LoggedCommand{1, Next, "tap-1", std::nullopt}));
    EXPECT_EQ(first.state, (RoomState{1, 2, false}));

    // A retry, even of another action, applies nothing and names the first command.
    const CommandReply early = command(*store, room.pin, room.key, Blackout, client, "tap-1");
    ASSERT_EQ(early.status, StoreStatus::Ok);
    EXPECT_EQ(early.command, first.command);
    EXPECT_EQ(early.state, first.state);

    // The first outcome of a kept command counts; one for a command not kept is ignored.
    const CommandOutcome refused{false, "Grant keyboard access first"};
    // The report tries each way an outcome can fail to count: a second one for seq 1, seq 7 not
    // yet given out, and seq 0, which no command has. They are ignored and the report as a whole
    // is still Ok.
    EXPECT_EQ(
        report(*store, room, {{1, refused}, {1, {true, ""}}, {7, {true, ""}}, {0, {true, ""}}}),
        StoreStatus::Ok);
    const LoggedCommand reported{1, Next, "tap-1", refused};
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, "tap-1").command, reported);
    EXPECT_EQ(readAfter(*store, room, 0).log.commands, std::vector<LoggedCommand>{reported});
    // A CreatedRoom put together by hand lets the helper send the right PIN with a wrong key.
    EXPECT_EQ(report(*store, CreatedRoom{StoreStatus::Ok, room.pin, "wrong"}, {{1, {true, ""}}}),
              StoreStatus::Missing);

    // Ids are compared as given, whatever their characters; commands without one never are.
    const std::string odd = "\xC3\xA9 \"'\\ i:tap-1 \xF0\x9F\x99\x82";
    EXPECT_EQ(command(*store, room.pin, room.key, Prev, client, odd).command.seq, 2);
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, odd).command,
              (LoggedCommand{2, Prev, odd, std::nullopt}));
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, "").command.seq, 3);
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, "").command.seq, 4);

    // Once newer commands pushed it out of the log, an id is new again.
    for (std::int64_t i = 0; i < kRoomLogCommands - 3; ++i) {
        ASSERT_EQ(command(*store, room.pin, room.key, Blackout, client, "").status,
                  StoreStatus::Ok);
    }
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, odd).command.seq, 2)
        << "seq 2 is the oldest kept";
    // As a new command this takes seq kRoomLogCommands + 2 and pushes seq 2 out of the log. That
    // is why the same request with `odd`, found a moment ago, is applied as a new one right after.
    const CommandReply stale = command(*store, room.pin, room.key, Next, client, "tap-1");
    EXPECT_EQ(stale.command, (LoggedCommand{kRoomLogCommands + 2, Next, "tap-1", std::nullopt}));
    EXPECT_EQ(command(*store, room.pin, room.key, Next, client, odd).command.seq,
              kRoomLogCommands + 3);
}

TEST_P(RoomStoreTest, AReceiversReadMarksTheRoomFollowedForAWhile) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    EXPECT_FALSE(read(*store, room.pin).following) << "a new room";
    EXPECT_FALSE(command(*store, room.pin, room.key, RoomAction::Next).following);
    // The mark already shows in the reply of the read that sets it. It runs for 1.5 s from here.
    EXPECT_TRUE(readAfter(*store, room, 0, 1500ms).following);
    EXPECT_TRUE(read(*store, room.pin).following);
    // A shorter mark does not shorten the longer one.
    EXPECT_TRUE(readAfter(*store, room, 1, 1ms).following);
    // Long enough for the mark of 1 ms to run out. If the shorter mark had replaced the longer
    // one, the command below would find the room unfollowed.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(command(*store, room.pin, room.key, RoomAction::Next).following);
    // With the 100 ms before, this comes to 1.7 s since the mark of 1.5 s was set. The plain reads
    // and commands in between must not have renewed it.
    std::this_thread::sleep_for(1600ms);
    EXPECT_FALSE(read(*store, room.pin).following);
    EXPECT_FALSE(command(*store, room.pin, room.key, RoomAction::Next).following);
}

// Each command's deadline runs on the store's clock; a receiver's log read past a command
// acknowledges it, and one no receiver acknowledged by its deadline and the acknowledgement's
// trip gets the late outcome, told as a change, never over an outcome already reported.
TEST_P(RoomStoreTest, CommandsNotAcknowledgedInTimeGetTheLateOutcome) {
    ToldPins told;
    RelayLimits limits;
    limits.commandDeadline = 300ms;
    auto store = makeStore(limits, told.listener());
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const CommandReply first = command(*store, room.pin, room.key, RoomAction::Next);
    ASSERT_EQ(first.status, StoreStatus::Ok);
    EXPECT_EQ(first.command.left, 300ms);
    const RoomReply taken = readAfter(*store, room, 0, 2000ms);  // the receiver has seq 1 now
    ASSERT_EQ(taken.log.commands.size(), 1U);
    EXPECT_LE(taken.log.commands[0].left, 300ms);
    ASSERT_EQ(readAfter(*store, room, 1, 2000ms).status, StoreStatus::Ok);  // and acknowledges it
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Esc).status, StoreStatus::Ok);
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Prev).status, StoreStatus::Ok);
    ASSERT_EQ(report(*store, room, {{3, {true, ""}}}), StoreStatus::Ok);
    const std::size_t toldBefore = told.first(4).size();  // three commands and one report
    std::this_thread::sleep_for(1400ms);

    const RoomReply late = readAfter(*store, room, 0);
    ASSERT_EQ(late.log.commands.size(), 3U);
    EXPECT_EQ(late.log.commands[0].outcome, std::nullopt) << "acknowledged: its report may come";
    EXPECT_EQ(late.log.commands[1].outcome, (CommandOutcome{false, std::string(kLateReason)}));
    EXPECT_EQ(late.log.commands[2].outcome, (CommandOutcome{true, ""}));
    for (const LoggedCommand& logged : late.log.commands) EXPECT_EQ(logged.left, 0ms);
    EXPECT_EQ(told.first(toldBefore + 1).back(), room.pin) << "the late outcome is a change";
    ASSERT_EQ(report(*store, room, {{2, {true, ""}}}), StoreStatus::Ok);
    EXPECT_EQ(readAfter(*store, room, 1).log.commands.front().outcome,
              (CommandOutcome{false, std::string(kLateReason)}))
        << "never overwritten";
}

// A read with the room's key marks it followed, one without joined; a held read's end (its
// answer, or its connection closing) ends its mark unless a later read of that kind came.
TEST_P(RoomStoreTest, MarksOfTheRoomsReceiverAndOfJoinedOnesEndWithTheirLatestRead) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const auto receiverRead = [&](const std::optional<std::string>& key, FollowMark mark,
                                  std::int64_t after = 0) {
        return read(*store, RoomRead{"192.0.2.1", room.pin, key, after, mark});
    };
    const RoomRead phone{"192.0.2.1", room.pin, room.key, std::nullopt, std::nullopt};
    const auto marks = [&] {
        const RoomReply reply = read(*store, phone);
        return std::pair{reply.following, reply.joined};
    };
    using Marks = std::pair<bool, bool>;
    // Held reads (nothing after seq 0 yet) for 30 s; they are numbered.
    const RoomReply keyed = receiverRead(room.key, {2s, 30s, std::nullopt, false});
    const RoomReply joined = receiverRead(std::nullopt, {2s, 30s, std::nullopt, false});
    EXPECT_TRUE(keyed.following);
    EXPECT_FALSE(keyed.joined) << "the joined read came after";
    EXPECT_EQ(marks(), (Marks{true, true}));
    EXPECT_GT(keyed.followRead, 0U);
    // Each reply tells when the sooner live mark ends: a phone's held read asks again then.
    const std::chrono::milliseconds markEndsIn = read(*store, phone).markEndsIn;
    EXPECT_GT(markEndsIn, 31s);
    EXPECT_LE(markEndsIn, 32s);
    EXPECT_EQ(told.count(), 0U);
    // The keyed read's connection closes: not followed from now on, told as a change.
    receiverRead(room.key, {2s, 30s, keyed.followRead, true});
    EXPECT_EQ(marks(), (Marks{false, true}));
    EXPECT_EQ(told.first(1), std::vector<std::string>{room.pin});
    // A later joined read: the earlier one's close changes nothing.
    const RoomReply later = receiverRead(std::nullopt, {2s, 30s, std::nullopt, false});
    receiverRead(std::nullopt, {2s, 30s, joined.followRead, true});
    EXPECT_EQ(marks(), (Marks{false, true}));
    // Asked again with commands there, a held read's mark ends after the grace.
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Next).status, StoreStatus::Ok);
    receiverRead(std::nullopt, {1ms, 30s, later.followRead, false});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(marks(), (Marks{false, false}));
    EXPECT_EQ(read(*store, phone).markEndsIn, 0ms) << "no live mark";
    // A read that finds commands at once marks the grace only, not the hold it asked for.
    const RoomReply quick = receiverRead(room.key, {1ms, 30s, std::nullopt, false});
    ASSERT_EQ(quick.log.commands.size(), 1U);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(marks(), (Marks{false, false}));
}

// A room is opened again by its receiver with its PIN and key when a relay lost it (a memory
// store that restarted; the same secret makes the same keys), fresh; not while it is live, and
// never with a key the secret did not make, which counts as a miss.
TEST_P(RoomStoreTest, ARoomIsReopenedWithItsKeyOnlyWhenItIsNotLive) {
    RelayLimits limits;
    limits.roomIdle = 1s;
    const RoomKeys keys(std::string(32, 'k'));
    auto store = makeStore(limits, {}, keys);
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Next).status, StoreStatus::Ok);
    const auto reopen = [&](RoomStore& on, const std::string& key,
                            const std::string& client = "192.0.2.1") {
        io_.start();
        std::promise<CreatedRoom> done;
        on.reopenRoom(client, 120, room.pin, key,
                      [&](CreatedRoom created) { done.set_value(std::move(created)); });
        return wait(done.get_future());
    };
    EXPECT_EQ(reopen(*store, room.key).status, StoreStatus::Taken);
    std::this_thread::sleep_for(1200ms);  // the room has ended
    // The restarted relay: a new store with the same secret.
    auto restarted = makeStore(limits, {}, keys);
    std::string wrong = room.key;
    wrong[25] = wrong[25] == 'A' ? 'B' : 'A';
    const std::string prober = "198.51.100.31";
    EXPECT_EQ(reopen(*restarted, wrong, prober).status, StoreStatus::Missing);
    EXPECT_EQ(reopen(*makeStore(limits), room.key, "198.51.100.32").status, StoreStatus::Missing)
        << "another secret";
    const CreatedRoom again = reopen(*restarted, room.key);
    ASSERT_EQ(again.status, StoreStatus::Ok);
    EXPECT_EQ(again.pin, room.pin);
    EXPECT_EQ(again.key, room.key);
    const RoomReply fresh = readAfter(*restarted, again, 0);
    ASSERT_EQ(fresh.status, StoreStatus::Ok);
    EXPECT_EQ(fresh.state, RoomState{});
    EXPECT_EQ(fresh.log, LogSlice{});
    EXPECT_EQ(command(*restarted, room.pin, room.key, RoomAction::Prev).command.seq, 1);
    for (int i = 0; i < 19; ++i)
        ASSERT_EQ(read(*restarted, "", prober).status, StoreStatus::Missing);
    EXPECT_EQ(read(*restarted, room.pin, prober).status, StoreStatus::Limited)
        << "the wrong key counted as a miss";
    EXPECT_EQ(reopen(*restarted, wrong, prober).status, StoreStatus::Limited);
}

TEST_P(RoomStoreTest, TheCreatingReceiversKeyProfileIsKeptAndRead) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const auto tell = [&](const std::string& key, const std::string& keys) {
        io_.start();
        std::promise<StoreStatus> done;
        store->setKeyProfile("192.0.2.1", room.pin, key, keys,
                             [&](StoreStatus status) { done.set_value(status); });
        return wait(done.get_future());
    };
    EXPECT_EQ(read(*store, room.pin).keys, "") << "until told";
    EXPECT_EQ(tell(room.key + "x", "pages"), StoreStatus::Missing);
    EXPECT_EQ(tell(room.key, "pages"), StoreStatus::Ok);
    EXPECT_EQ(read(*store, room.pin).keys, "pages");
    EXPECT_EQ(readAfter(*store, room, 0).keys, "pages");
    EXPECT_EQ(tell(room.key, "arrows"), StoreStatus::Ok);
    EXPECT_EQ(read(*store, room.pin).keys, "arrows") << "it can change mid-room";
    // A change is told (the phones show it); the same profile again is not.
    EXPECT_EQ(tell(room.key, "arrows"), StoreStatus::Ok);
    EXPECT_EQ(tell(room.key, "pages"), StoreStatus::Ok);
    EXPECT_EQ(told.first(3), (std::vector<std::string>{room.pin, room.pin, room.pin}));
    EXPECT_EQ(told.count(), 3U);
}

// The slide number the creating receiver tells: kept, read by every read and command, forgotten
// with none; only the room's key sets it, and a change is told (the phones show it).
TEST_P(RoomStoreTest, TheCreatingReceiversSlideNumberIsKeptUntilForgotten) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    ASSERT_TRUE(becomesHealthy(*store));
    const CreatedRoom room = createWatched(*store, told);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const auto tell = [&](const std::string& key, const std::optional<SlideNumber>& slide) {
        io_.start();
        std::promise<StoreStatus> done;
        store->setSlideNumber("192.0.2.1", room.pin, key, slide,
                              [&](StoreStatus status) { done.set_value(status); });
        return wait(done.get_future());
    };
    using Slide = std::optional<SlideNumber>;
    struct Step {
        const char* name;
        std::string key;
        Slide slide;
        StoreStatus status;
        Slide kept;  // what reads and commands carry after it
        bool toldChange;
    };
    const Step steps[] = {
        {"none at first: forgetting changes nothing", room.key, std::nullopt, StoreStatus::Ok,
         std::nullopt, false},
        {"a wrong key", room.key + "x", SlideNumber{4, 12}, StoreStatus::Missing, std::nullopt,
         false},
        {"told", room.key, SlideNumber{4, 12}, StoreStatus::Ok, SlideNumber{4, 12}, true},
        {"the same again", room.key, SlideNumber{4, 12}, StoreStatus::Ok, SlideNumber{4, 12},
         false},
        {"the next slide", room.key, SlideNumber{5, 12}, StoreStatus::Ok, SlideNumber{5, 12}, true},
        {"the largest", room.key, SlideNumber{kMaxSlideCount, kMaxSlideCount}, StoreStatus::Ok,
         SlideNumber{kMaxSlideCount, kMaxSlideCount}, true},
        {"forgotten", room.key, std::nullopt, StoreStatus::Ok, std::nullopt, true},
        {"told again", room.key, SlideNumber{1, 1}, StoreStatus::Ok, SlideNumber{1, 1}, true},
    };
    std::size_t changes = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(tell(step.key, step.slide), step.status);
        changes += step.toldChange ? 1 : 0;
        EXPECT_EQ(read(*store, room.pin).slideNumber, step.kept);
        EXPECT_EQ(readAfter(*store, room, 0).slideNumber, step.kept);
        EXPECT_EQ(told.first(changes).size(), changes);
        EXPECT_EQ(told.count(), changes);
    }
    const CommandReply next = command(*store, room.pin, room.key, RoomAction::Next);
    ASSERT_EQ(next.status, StoreStatus::Ok);
    EXPECT_EQ(next.slideNumber, (SlideNumber{1, 1}));
    EXPECT_EQ(next.state.slide, 2) << "the phones' own count of moves is apart from it";
    EXPECT_EQ(read(*store, room.pin).keys, "") << "the key profile is apart from it too";
}

// Late outcomes are reasons like reported ones: with the log's text full of the longest ids,
// their bytes make the oldest commands go (never a late reason cut), and a command gone is given
// none.
TEST_P(RoomStoreTest, LateOutcomesCountTowardsTheLogsBytes) {
    RelayLimits limits;
    limits.commandDeadline = 100ms;
    auto store = makeStore(limits);
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const std::string stem = std::string(60, 'x');  // ids of 64 bytes
    for (int tap = 0; tap < 200; ++tap) {
        ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Next, "192.0.2.1",
                          stem + std::to_string(1000 + tap))
                      .status,
                  StoreStatus::Ok);
    }
    // 192 ids fill the 12 KiB; with 36 bytes of late reason each, 122 commands fit.
    const std::int64_t kept = kMaxRoomLogTextBytes / (64 + kLateReason.size());
    ASSERT_EQ(kept, 122);
    EXPECT_EQ(readAfter(*store, room, 200 - 192).log.commands.size(), 192U)
        << "before the deadline";
    std::this_thread::sleep_for(1300ms);
    const RoomReply late = readAfter(*store, room, 200 - kept);
    ASSERT_EQ(late.log.commands.size(), static_cast<std::size_t>(kept));
    for (const LoggedCommand& logged : late.log.commands) {
        EXPECT_EQ(logged.outcome, (CommandOutcome{false, std::string(kLateReason)})) << logged.seq;
    }
    EXPECT_EQ(late.log.commands.front().id, stem + std::to_string(1000 + 200 - kept));
    EXPECT_EQ(readAfter(*store, room, 200 - kept - 1).log.missed, kept + 1);
    ASSERT_EQ(report(*store, room, {{200 - kept, {true, ""}}}), StoreStatus::Ok);
    EXPECT_EQ(readAfter(*store, room, 200 - kept - 1).log.missed, kept + 1)
        << "a report for a command gone brings nothing back";
}

// The full-log attack: a client fills its rooms' logs with the longest ids and reasons it may
// send, in bytes (four-byte characters). Whatever it sends, a room stays within its store's
// bound: the memory store's 32 KiB, and in Redis (its default hash encoding, where every field
// costs some 70 bytes of its own) 64 KiB; docs/relay-redis.md gives the encoding that brings it
// to 32 KiB there too.
TEST_P(RoomStoreTest, AFullLogOfTheLongestIdsAndReasonsStaysWithinItsBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "the sanitizer's allocator is not counted";
#endif
    const std::string smile = "\xF0\x9F\x98\x80";
    const auto times = [](const std::string& text, int count) {
        std::string joined;
        for (int i = 0; i < count; ++i) joined += text;
        return joined;
    };
    struct Attack {
        const char* name;
        std::string idStem;  // with four digits of the tap's number: 0 to 64 bytes
        std::string reason;  // "" for taps reported pressed
    };
    const Attack attacks[] = {
        {"the phone page's ids, pressed", std::string(28, 'f'), ""},
        {"longest ids and reasons", times(smile, 15), times(smile, 200)},
        {"longest ids, short reasons", times(smile, 15), "no"},
        {"no ids, longest reasons", "", times(smile, 200)},
    };
    const std::size_t bound = 32 * 1024;
    constexpr int kRooms = 4;
    int client = 0;
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        auto* store = makeStore();
        const std::string address = "192.0.2." + std::to_string(++client);
        io_.start();
        // A room first, so that what the process sets up once (the key derivation's library on
        // its first use) is not counted as the rooms'.
        ASSERT_EQ(create(*store, "198.51.100.250").status, StoreStatus::Ok);
        const std::size_t before = mallinfo2().uordblks;
        std::vector<CreatedRoom> rooms;
        for (int r = 0; r < kRooms; ++r) {
            rooms.push_back(create(*store, address));
            ASSERT_EQ(rooms.back().status, StoreStatus::Ok);
            for (int tap = 0; tap < static_cast<int>(kRoomLogCommands) + 44; ++tap) {
                const std::string id =
                    attack.idStem.empty() ? "" : attack.idStem + std::to_string(1000 + tap);
                const CommandReply applied = command(*store, rooms.back().pin, rooms.back().key,
                                                     RoomAction::Next, address, id);
                ASSERT_EQ(applied.status, StoreStatus::Ok);
                const CommandOutcome outcome{
                    attack.reason.empty(),
                    cutToCharacters(attack.reason, kMaxOutcomeReasonCharacters,
                                    kMaxOutcomeReasonBytes)};
                ASSERT_EQ(report(*store, rooms.back(), {{applied.command.seq, outcome}}),
                          StoreStatus::Ok);
            }
        }
        std::size_t bytes = 0;
        if (GetParam() == Kind::Memory) {
            bytes = (mallinfo2().uordblks - before) / kRooms;
        } else {
            for (const CreatedRoom& room : rooms) bytes = std::max(bytes, redisMemoryOf(room.pin));
        }
        EXPECT_GT(bytes, 0U);
        EXPECT_LE(bytes, bound);
        // What is kept still reads by the rules: the newest command with its id and reason.
        const RoomReply last = readAfter(*store, rooms.back(), kRoomLogCommands + 43);
        ASSERT_EQ(last.log.commands.size(), 1U);
        EXPECT_EQ(last.log.commands.front().id,
                  attack.idStem.empty() ? "" : attack.idStem + std::to_string(1000 + 299));
        std::printf("[ bytes    ] %s, %s: %zu a room\n",
                    GetParam() == Kind::Memory  ? "memory"
                    : GetParam() == Kind::Redis ? "redis"
                                                : "cluster",
                    attack.name, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RoomStoreTest,
                         ::testing::Values(Kind::Memory, Kind::Redis, Kind::Cluster),
                         [](const auto& info) {
                             return info.param == Kind::Memory  ? "Memory"
                                    : info.param == Kind::Redis ? "Redis"
                                                                : "Cluster";
                         });

// Cases the memory store has no counterpart of: Redis's own connections, faults and versions.
class RedisStoreTest : public RoomStoreTest {};

// Redis's last command of each client: one connection per I/O thread runs the store's scripts.
std::vector<std::string> lastCommandsOfClients(std::uint16_t port) {
    std::vector<std::string> commands;
    // hiredis reports a failed connection either with a null pointer or with a context whose err
    // is set, so both are checked before the context is used. On any failure the list stays empty
    // and the counts in the test don't match.
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
    auto* reply = context != nullptr && context->err == 0
                      ? static_cast<redisReply*>(redisCommand(context, "CLIENT LIST"))
                      : nullptr;
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
        const std::string text(reply->str, reply->len);
        // CLIENT LIST gives one line per client with space-separated fields. The text searched for
        // is 5 characters long, so the name starts at `at` + 5 and ends before the next space: "
        // cmd=evalsha user=..." yields "evalsha". The connection asking is listed as well, under
        // its own command.
        for (std::size_t at = text.find(" cmd="); at != std::string::npos;
             at = text.find(" cmd=", at + 1)) {
            commands.push_back(text.substr(at + 5, text.find(' ', at + 5) - at - 5));
        }
    }
    // The reply belongs to the caller and isn't freed with the context, so the two are released
    // separately, each only if it was obtained.
    if (reply != nullptr) freeReplyObject(reply);
    if (context != nullptr) redisFree(context);
    return commands;
}

// A reply as text: integers as they are, strings quoted, nil, arrays in brackets, errors after
// "!".
std::string replyText(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_INTEGER:
            return std::to_string(reply->integer);
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return '"' + std::string(reply->str, reply->len) + '"';
        case REDIS_REPLY_ERROR:
            return "!" + std::string(reply->str, reply->len);
        case REDIS_REPLY_ARRAY: {
            std::string text = "[";
            for (std::size_t i = 0; i < reply->elements; ++i) {
                if (i > 0) text += ' ';
                text += replyText(reply->element[i]);
            }
            return text + "]";
        }
        default:
            return "nil";
    }
}

// Runs one command on the test's Redis; returns its reply as replyText gives it.
std::string redisRun(std::uint16_t port, const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
        lengths.push_back(word.size());
    }
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
    std::string answer = "(no reply)";
    auto* reply = context != nullptr && context->err == 0
                      ? static_cast<redisReply*>(redisCommandArgv(
                            context, static_cast<int>(argv.size()), argv.data(), lengths.data()))
                      : nullptr;
    if (reply != nullptr) {
        answer = replyText(reply);
        freeReplyObject(reply);
    }
    if (context != nullptr) redisFree(context);
    return answer;
}

// A room whose log a relay before the packed log wrote, one hash field per command ("a" and "o"
// of each slot, "i" of each id): its commands, outcomes and ids read on, a repeated id names its
// command, and the old fields are gone once it is opened.
TEST_P(RedisStoreTest, ARoomLoggedOneFieldPerCommandReadsOn) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const std::string hash = "room:" + room.pin;
    // Two logged without deadlines, as relays before deadlines wrote them (due at the room's
    // creation), and one with its deadline far ahead.
    ASSERT_EQ(redisRun(redis_->port(), {"HSET", hash, "seq", "3",  "slide", "3",  "a0",
                                        "nt1",  "o0", "1",   "a1", "nt2",   "a2", "b99999999:",
                                        "it1",  "1",  "it2", "2",  "bytes", "4"}),
              "7");
    ASSERT_EQ(redisRun(redis_->port(), {"HDEL", hash, "log"}), "1");

    const RoomReply log = readAfter(*store, room, 0);
    ASSERT_EQ(log.status, StoreStatus::Ok);
    EXPECT_EQ(log.state, (RoomState{3, 3, false}));
    const std::vector<LoggedCommand> expected = {
        {1, RoomAction::Next, "t1", CommandOutcome{true, ""}, {}},
        {2, RoomAction::Next, "t2", std::nullopt, {}},
        {3, RoomAction::Blackout, "", std::nullopt, {}},
    };
    EXPECT_EQ(log.log.commands, expected);
    EXPECT_EQ(redisRun(redis_->port(), {"HMGET", hash, "a0", "o0", "a1", "a2", "it1", "it2"}),
              "[nil nil nil nil nil nil]")
        << "the old fields are gone";

    const CommandReply repeated =
        command(*store, room.pin, room.key, RoomAction::Next, "192.0.2.1", "t1");
    ASSERT_EQ(repeated.status, StoreStatus::Ok);
    EXPECT_EQ(repeated.command, expected.front());
    EXPECT_EQ(repeated.state, (RoomState{3, 3, false})) << "nothing applied again";
    const CommandReply next =
        command(*store, room.pin, room.key, RoomAction::Next, "192.0.2.1", "t4");
    ASSERT_EQ(next.status, StoreStatus::Ok);
    EXPECT_EQ(next.state, (RoomState{4, 4, false}));
    EXPECT_EQ(readAfter(*store, room, 0).log.commands.size(), 4U);
}

// Each script as the store loads it, run by hand: loaded with SCRIPT LOAD and called with
// EVALSHA as the store calls it, one room through create, command, its repeat, outcome, key
// profile, slide number and the receiver's read, each answer as the store parses it.
TEST_P(RedisStoreTest, EachScriptRunsOnItsOwnWithTheArgumentsTheStoreSends) {
    const std::vector<std::string> scripts = redisRoomScripts();
    ASSERT_EQ(scripts.size(), 7U);
    std::vector<std::string> shas;
    for (const std::string& script : scripts) {
        const std::string sha = redisRun(redis_->port(), {"SCRIPT", "LOAD", script});
        ASSERT_EQ(sha.size(), 42U) << sha;  // 40 hex digits, quoted
        shas.push_back(sha.substr(1, 40));
    }
    const std::string room = "room:TESTED";
    const std::string miss = "limit:miss:192.0.2.1";
    const auto run = [&](std::size_t script, std::vector<std::string> args) {
        args.insert(args.begin(), {"EVALSHA", shas[script]});
        return redisRun(redis_->port(), args);
    };
    // Idle and lifetime milliseconds, window seconds, miss limit, key: the head of the room
    // scripts.
    const auto roomArgs = [&](std::vector<std::string> rest) {
        std::vector<std::string> args = {"2", room, miss, "600000", "86400000", "60", "10", "kK"};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    const auto matches = [](const std::string& text, const char* pattern) {
        return std::regex_match(text, std::regex(pattern));
    };
    const std::string channel = "lecternix:room-events";
    struct Case {
        const char* name;
        std::size_t script;
        std::vector<std::string> args;
        const char* reply;  // a regular expression; \d+ where the clock decides
    };
    const Case cases[] = {
        {"create",
         0,
         {"3", room, "limit:create:192.0.2.1", miss, "K", "120", "600000", "60", "10"},
         "1"},
        {"command", 2, roomArgs({"next", "t1", channel, "TESTED", "3000"}),
         R"(\[1 1 "2" 0 0 0 \[1 "n" "t1" 0 "" 3000\] \d+ 0 ""\])"},
        {"the command's repeat", 2, roomArgs({"next", "t1", channel, "TESTED", "3000"}),
         R"(\[1 1 "2" 0 0 1 \[1 "n" "t1" 0 "" \d+\] \d+ 0 ""\])"},
        {"outcome", 3, roomArgs({channel, "TESTED", "1", "1"}), R"(\[1\])"},
        {"key profile", 4, roomArgs({channel, "TESTED", "arrows"}), R"(\[1\])"},
        {"slide number", 5, roomArgs({channel, "TESTED", "4/12"}), R"(\[1\])"},
        {"receiver's read",
         1,
         {"2", room, miss, "600000", "86400000", "60", "10", channel, "kK", "0", "2000", "0", "",
          ""},
         R"(\[\[1 1 "2" 0 1 0 \[\[1 "n" "t1" 1 "" \d+\]\] \d+ 0 0 "arrows" \d+ "4/12"\]\])"},
        {"a command with the slide number", 2, roomArgs({"prev", "", channel, "TESTED", "3000"}),
         R"(\[1 2 "1" 0 1 0 \[2 "p" "" 0 "" 3000\] \d+ 0 "4/12"\])"},
        {"the slide number forgotten", 5, roomArgs({channel, "TESTED", ""}), R"(\[1\])"},
        {"health", 6, {"0"}, "1"},
    };
    for (const Case& step : cases) {
        SCOPED_TRACE(step.name);
        const std::string reply = run(step.script, step.args);
        EXPECT_TRUE(matches(reply, step.reply)) << reply;
    }
}

TEST_P(RedisStoreTest, EachIoThreadUsesItsOwnConnectionAndIsAnsweredOnIt) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    for (boost::asio::io_context* context : io_.contexts()) {
        std::promise<std::pair<std::thread::id, RoomReply>> answered;
        std::thread::id caller;
        // Posting makes the read start on this context's own thread, whose id is noted first. The
        // test thread reads `caller` only after the future is ready, so the promise orders the two
        // accesses and no lock is needed.
        boost::asio::post(*context, [&] {
            caller = std::this_thread::get_id();
            store->readRoom(
                RoomRead{"192.0.2.1", room.pin, std::nullopt, std::nullopt, std::nullopt},
                [&](RoomReply reply) {
                    answered.set_value({std::this_thread::get_id(), reply});
                });
        });
        const auto [answerer, reply] = wait(answered.get_future());
        EXPECT_EQ(reply.status, StoreStatus::Ok);
        EXPECT_EQ(answerer, caller);
    }
    const std::vector<std::string> commands = lastCommandsOfClients(redis_->port());
    // The loop above made a read on every context, so each of the two connections has run a script
    // last. The subscription has a connection of its own, one for the whole store and not one per
    // context.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "evalsha"),
              static_cast<std::ptrdiff_t>(io_.contexts().size()));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "subscribe"), 1);
}

// Redis's count of EVALSHA calls so far.
long long evalshaCalls(std::uint16_t port) {
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeval{2, 0});
    auto* reply = context != nullptr && context->err == 0
                      ? static_cast<redisReply*>(redisCommand(context, "INFO commandstats"))
                      : nullptr;
    // -1 stands for every failure, including a server that has no such line. The caller expects
    // exactly `before` + 1, so two failed calls, -1 and -1, can't pass for a match.
    long long calls = -1;
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
        const std::string text(reply->str, reply->len);
        const std::size_t at = text.find("cmdstat_evalsha:calls=");
        // The text searched for is 22 characters long, so the number starts right behind it.
        // std::stoll stops at the first character that isn't a digit: "calls=17,usec=..." gives
        // 17.
        if (at != std::string::npos) calls = std::stoll(text.substr(at + 22));
    }
    if (reply != nullptr) freeReplyObject(reply);
    if (context != nullptr) redisFree(context);
    return calls;
}

// Reads that come together on one I/O thread go out in one script run, and each is answered
// as if it had gone alone.
TEST_P(RedisStoreTest, ReadsThatComeTogetherShareOneRunAndKeepTheirOwnAnswers) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Blackout, "192.0.2.1", "b").status,
              StoreStatus::Ok);
    const std::vector<RoomRead> reads = {
        {"192.0.2.1", room.pin, std::nullopt, std::nullopt, std::nullopt},
        {"192.0.2.1", "ZZZZZZ", std::nullopt, std::nullopt, std::nullopt},
        {"192.0.2.1", room.pin, room.key, 0, std::nullopt},
        {"192.0.2.1", room.pin, room.key + "x", std::nullopt, std::nullopt},
        {"192.0.2.1", room.pin, room.key, 1, FollowMark{1000ms, {}, std::nullopt, false}},
    };
    const long long before = evalshaCalls(redis_->port());
    std::vector<std::promise<RoomReply>> answers(reads.size());
    boost::asio::post(*io_.contexts().back(), [&] {
        for (std::size_t i = 0; i < reads.size(); ++i) {
            store->readRoom(reads[i], [&answers, i](RoomReply reply) {
                answers[i].set_value(std::move(reply));
            });
        }
    });
    std::vector<RoomReply> got;
    for (auto& answer : answers) got.push_back(wait(answer.get_future()));
    EXPECT_EQ(evalshaCalls(redis_->port()), before + 1);
    const RoomState state{1, 1, true};
    EXPECT_EQ(got[0].status, StoreStatus::Ok);
    EXPECT_EQ(got[0].state, state);
    EXPECT_FALSE(got[0].following);
    EXPECT_EQ(got[1].status, StoreStatus::Missing);
    EXPECT_EQ(got[2].log, (LogSlice{{{1, RoomAction::Blackout, "b", std::nullopt}}, 0}));
    EXPECT_EQ(got[3].status, StoreStatus::Missing) << "a wrong key";
    EXPECT_EQ(got[4].status, StoreStatus::Ok);
    EXPECT_EQ(got[4].log, LogSlice{});
    EXPECT_TRUE(got[4].following);
}

// Redis frozen with commands in flight: each is answered Unknown at its own time-out, none
// Unavailable (all were sent); once Redis runs again they turn out applied, the connection
// goes on with the next command, and a retry with its id tells each one's seq.
TEST_P(RedisStoreTest, ACommandWithoutAReplyInTimeIsUnknownAndItsRetryLearnsItsFate) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    // The commands must go out on a working connection. Before the store is connected they could
    // be answered without having been sent, and the test is about those that were sent.
    ASSERT_TRUE(becomesHealthy(*store));
    constexpr int kInFlight = 24;
    std::vector<std::promise<CommandReply>> answers(kInFlight);
    redis_->freeze();
    // The store is called directly because the command() helper waits for each answer, and all 24
    // have to be under way together. The vector of promises has its full size beforehand and is
    // never resized, so the references the callbacks hold stay good.
    for (int i = 0; i < kInFlight; ++i) {
        store->commandRoom(
            RoomCommand{"192.0.2.1", room.pin, room.key, RoomAction::Next,
                        "tap-" + std::to_string(i)},
            [&answers, i](CommandReply reply) { answers[i].set_value(std::move(reply)); });
    }
    std::promise<RoomReply> frozenRead;
    store->readRoom(RoomRead{"192.0.2.1", room.pin, std::nullopt, std::nullopt, std::nullopt},
                    [&](RoomReply reply) { frozenRead.set_value(std::move(reply)); });
    for (auto& answer : answers) EXPECT_EQ(wait(answer.get_future()).status, StoreStatus::Unknown);
    EXPECT_EQ(wait(frozenRead.get_future()).status, StoreStatus::Unknown);
    redis_->thaw();

    // This command waits its turn behind the 24 that were held up, so seq 25 shows that each of
    // them was applied exactly once. A lost one would give a lower number, one applied twice a
    // higher number.
    const CommandReply next = command(*store, room.pin, room.key, RoomAction::Prev);
    ASSERT_EQ(next.status, StoreStatus::Ok);
    EXPECT_EQ(next.command.seq, kInFlight + 1) << "every command sent was applied, once";
    std::set<std::int64_t> seqs;
    for (int i = 0; i < kInFlight; ++i) {
        // The same ids are sent again. Each is still in the log, so the reply names the command
        // first applied under it and the state stays as it is.
        const CommandReply retry = command(*store, room.pin, room.key, RoomAction::Next,
                                           "192.0.2.1", "tap-" + std::to_string(i));
        ASSERT_EQ(retry.status, StoreStatus::Ok);
        EXPECT_EQ(retry.command.id, "tap-" + std::to_string(i));
        seqs.insert(retry.command.seq);
    }
    // 24 different seqs with 24 as the highest can only be 1 to 24. Which id got which seq is left
    // open.
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kInFlight));
    EXPECT_EQ(*seqs.rbegin(), kInFlight);
    EXPECT_EQ(read(*store, room.pin).state.seq, kInFlight + 1) << "no retry applied again";
}

TEST_P(RedisStoreTest, AnswersUnavailableWhileRedisIsGoneAndRecovers) {
    ToldPins told;
    auto store = makeStore({}, told.listener());
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    ASSERT_TRUE(becomesHealthy(*store));

    redis_->stop();
    // The listener hears that any room may have changed, so held reads are answered.
    EXPECT_EQ(told.first(1), std::vector<std::string>{""});
    // The store notices the loss a moment after the server is gone. Until then a request could
    // still be answered differently, so the checks for Unavailable wait for this.
    ASSERT_TRUE(becomesHealthy(*store, false));
    EXPECT_EQ(read(*store, room.pin).status, StoreStatus::Unavailable);
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next).status,
              StoreStatus::Unavailable);
    EXPECT_EQ(create(*store).status, StoreStatus::Unavailable);

    redis_->start();  // back, empty: it kept nothing
    ASSERT_TRUE(redis_->ready());
    ASSERT_TRUE(becomesHealthy(*store));
    // An empty PIN stands for every room. It is told once when the connection is lost and once
    // when it is back, since changes made in between could not be heard.
    EXPECT_EQ(told.first(2), (std::vector<std::string>{"", ""})) << "and once it is back";
    EXPECT_EQ(read(*store, room.pin).status, StoreStatus::Missing);
    EXPECT_EQ(create(*store, "192.0.2.2").status, StoreStatus::Ok);
}

// Two stores on one Redis are two relays: a change through one is told to the other's listener.
TEST_P(RedisStoreTest, AChangeThroughOneStoreIsToldToAnother) {
    ToldPins toldFirst;
    ToldPins toldSecond;
    auto first = makeStore({}, toldFirst.listener());
    auto second = makeStore({}, toldSecond.listener());
    // Both stores have to be subscribed before the first command, or the one still connecting
    // would never hear of it.
    ASSERT_TRUE(becomesHealthy(*first));
    ASSERT_TRUE(becomesHealthy(*second));
    const CreatedRoom room = create(*first);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    ASSERT_EQ(command(*first, room.pin, room.key, RoomAction::Next).status, StoreStatus::Ok);
    EXPECT_EQ(toldSecond.first(1), std::vector<std::string>{room.pin});
    // The second store never created this room. It accepts the PIN and key because both stores
    // work on the same Redis.
    ASSERT_EQ(report(*second, room, {{1, {true, ""}}}), StoreStatus::Ok);
    // A store hears its own changes too: the first telling is the command made through this store,
    // the second is the report made through the other.
    EXPECT_EQ(toldFirst.first(2), (std::vector<std::string>{room.pin, room.pin}));
    EXPECT_EQ(readAfter(*first, room, 0).log.commands,
              (std::vector<LoggedCommand>{{1, RoomAction::Next, "", CommandOutcome{true, ""}}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisStoreTest, ::testing::Values(Kind::Redis),
                         [](const auto&) { return "Redis"; });

// Cases of the cluster alone: a slot that moves under the store's map, a node without scripts.
class ClusterStoreTest : public RoomStoreTest {
protected:
    std::string idOf(std::uint16_t port) const {
        const test::RedisReplyPtr reply = test::askRedis(port, {"CLUSTER", "MYID"});
        return reply && reply->type == REDIS_REPLY_STRING ? std::string(reply->str, reply->len)
                                                          : std::string();
    }
    std::string ask(std::uint16_t port, const std::vector<std::string>& argv) const {
        const test::RedisReplyPtr reply = test::askRedis(port, argv);
        if (!reply) return "(none)";
        if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
        return std::string(reply->str == nullptr ? "" : reply->str, reply->len);
    }
};

// A room's slot is migrated by hand while the store's map still names its old node: during the
// migration the old node answers ASK (the command goes once to the new node after ASKING), once
// it is done MOVED (the store follows it and asks for the map again). A node that forgot the
// scripts (SCRIPT FLUSH, as a promoted replica may have) gets the script in full. No command is
// lost or applied twice.
TEST_P(ClusterStoreTest, FollowsAskAndMovedWhileASlotMigratesAndReloadsForgottenScripts) {
    auto* store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    ASSERT_EQ(command(*store, room.pin, room.key, RoomAction::Next).state.seq, 1);
    const std::string key = "room:{" + room.pin + "}";
    const std::string slot = std::to_string(cluster_->slotOf(key));
    const std::uint16_t source = cluster_->primaryFor(key);
    std::uint16_t target = 0;
    for (const std::uint16_t primary : cluster_->primaries()) {
        if (primary != source) target = primary;
    }
    ASSERT_NE(source, 0);
    ASSERT_NE(target, 0);
    const std::string sourceId = idOf(source);
    const std::string targetId = idOf(target);
    ASSERT_EQ(ask(target, {"CLUSTER", "SETSLOT", slot, "IMPORTING", sourceId}), "OK");
    ASSERT_EQ(ask(source, {"CLUSTER", "SETSLOT", slot, "MIGRATING", targetId}), "OK");
    ASSERT_EQ(
        ask(source, {"MIGRATE", "127.0.0.1", std::to_string(target), "", "0", "5000", "KEYS", key}),
        "OK");
    EXPECT_EQ(ask(source, {"EXISTS", key}).rfind("ASK " + slot + " ", 0), 0U) << "moved away";
    const CommandReply asked = command(*store, room.pin, room.key, RoomAction::Next);
    ASSERT_EQ(asked.status, StoreStatus::Ok);
    EXPECT_EQ(asked.state.seq, 2);

    for (const std::uint16_t port : cluster_->ports()) {
        ask(port, {"CLUSTER", "SETSLOT", slot, "NODE", targetId});
    }
    const CommandReply moved = command(*store, room.pin, room.key, RoomAction::Next);
    ASSERT_EQ(moved.status, StoreStatus::Ok);
    EXPECT_EQ(moved.state.seq, 3);
    EXPECT_EQ(cluster_->primaryFor(key), target);

    ASSERT_EQ(ask(target, {"SCRIPT", "FLUSH"}), "OK");
    const CommandReply reloaded = command(*store, room.pin, room.key, RoomAction::Prev);
    ASSERT_EQ(reloaded.status, StoreStatus::Ok);
    EXPECT_EQ(reloaded.state, (RoomState{4, 3, false}));
    const RoomReply log = readAfter(*store, room, 0);
    ASSERT_EQ(log.status, StoreStatus::Ok);
    ASSERT_EQ(log.log.commands.size(), 4U);
    for (std::int64_t seq = 1; seq <= 4; ++seq) EXPECT_EQ(log.log.commands[seq - 1].seq, seq);
}

INSTANTIATE_TEST_SUITE_P(Stores, ClusterStoreTest, ::testing::Values(Kind::Cluster),
                         [](const auto&) { return "Cluster"; });

TEST(RedisVersion, SevenAndNewerAreUsable) {
    struct Case {
        const char* info;
        bool usable;
    };
    // 10.0.0 needs a comparison by number, because as text "10" sorts before "7"; it also comes
    // without a line end. A reply with no version, or with one that isn't a number, counts as not
    // usable.
    const Case cases[] = {
        {"# Server\r\nredis_version:7.0.15\r\nredis_git_sha1:0\r\n", true},
        {"# Server\r\nredis_version:7.2.4\r\n", true},
        {"redis_version:10.0.0", true},
        {"# Server\r\nredis_version:6.2.14\r\n", false},
        {"# Server\r\nredis_version:5.0.7\r\n", false},
        {"# Server\r\nredis_mode:standalone\r\n", false},  // says no version
        {"# Server\r\nredis_version:unstable\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        const std::optional<std::string> problem = redisVersionProblem(c.info);
        // An empty optional means the version will do. Otherwise it holds a message, which is
        // printed if the case fails.
        EXPECT_EQ(!problem, c.usable) << problem.value_or("");
    }
    // The message has to name the version found, so that whoever reads it knows what is running.
    EXPECT_NE(redisVersionProblem("redis_version:6.2.14\r\n")->find("6.2.14"), std::string::npos);
}

TEST(RedisVersion, TheServerIsAskedBeforeTheRelayStarts) {
    test::FakeRedis old("6.2.14");
    ASSERT_NE(old.port(), 0);
    const RedisServerCheck oldCheck = checkRedisServer({"127.0.0.1", old.port()});
    // Being reached and having a problem are separate answers: the old server was reached and is
    // refused for its version, while the stopped one below isn't reached at all.
    EXPECT_TRUE(oldCheck.reached);
    ASSERT_TRUE(oldCheck.problem);
    EXPECT_NE(oldCheck.problem->find("7.0"), std::string::npos) << *oldCheck.problem;

    if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    test::RedisProcess redis;
    ASSERT_TRUE(redis.ready());
    const RedisServerCheck check = checkRedisServer({"127.0.0.1", redis.port()});
    EXPECT_TRUE(check.reached);
    EXPECT_EQ(check.problem, std::nullopt);
    // Noted while the server runs, so that the last check asks the very port it has just given up.
    const std::uint16_t port = redis.port();
    redis.stop();
    EXPECT_FALSE(checkRedisServer({"127.0.0.1", port}).reached);
}

// The memory store on a clock the test moves: the room caps, and expiry worked in slices.
class MemoryRoomCaps : public ::testing::Test {
protected:
    std::unique_ptr<MemoryRoomStore> makeStore(std::int64_t maxRooms,
                                               std::int64_t perAddress = 32) {
        RelayLimits limits;
        limits.maxRooms = maxRooms;
        limits.liveRoomsPerAddress = perAddress;
        // Set far above what the tests create, so that a refusal comes from the room cap or the
        // share per address and not from the rate of creates.
        limits.createsPerWindow = 1'000'000;
        // The store asks this function for the time and gets the fixture's `now` at that moment,
        // so adding to `now` moves the store's clock without any sleeping.
        return std::make_unique<MemoryRoomStore>(limits, [this] { return now; });
    }
    static StoreStatus create(RoomStore& store, const std::string& client,
                              std::string* pin = nullptr) {
        // The helper needs no promise because it counts on the memory store calling back before
        // createRoom returns. Otherwise it would return Unavailable, which no test here expects.
        StoreStatus status = StoreStatus::Unavailable;
        store.createRoom(client, 10, [&](CreatedRoom room) {
            status = room.status;
            if (pin != nullptr) *pin = room.pin;
        });
        return status;
    }
    static StoreStatus read(RoomStore& store, const std::string& pin) {
        StoreStatus status = StoreStatus::Unavailable;
        // The reader has an address of its own, apart from those that create rooms. Reading a live
        // room counts as a use and starts its idle time again, which the expiry test relies on.
        store.readRoom(RoomRead{"192.0.2.250", pin, std::nullopt, std::nullopt, std::nullopt},
                       [&](RoomReply reply) { status = reply.status; });
        return status;
    }
    static std::string clientNumber(int i) {
        return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    }

    MemoryRoomStore::Clock::time_point now{};
};

TEST_F(MemoryRoomCaps, RoomsAtTheCapAreRefusedAndFreedAgainAsRoomsEnd) {
    auto store = makeStore(3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create(*store, clientNumber(i)), StoreStatus::Ok);
    EXPECT_EQ(create(*store, clientNumber(3)), StoreStatus::Full);
    // At 29 minutes the three rooms are still alive and hold their places. The 2 minutes added
    // below bring them to 31 unused minutes, past their idle time, and all three places are free
    // at once.
    now += 29min;
    EXPECT_EQ(create(*store, clientNumber(3)), StoreStatus::Full) << "none has ended yet";
    now += 2min;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(create(*store, clientNumber(10 + i)), StoreStatus::Ok);
    EXPECT_EQ(create(*store, clientNumber(20)), StoreStatus::Full);
}

TEST_F(MemoryRoomCaps, OneAddressHoldsOnlyItsShareOfLiveRooms) {
    auto store = makeStore(1000, 4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(create(*store, "198.51.100.1"), StoreStatus::Ok);
    // Limited, not Full: the store has space for 1000 rooms, and it is this address that has used
    // up its four.
    EXPECT_EQ(create(*store, "198.51.100.1"), StoreStatus::Limited);
    now += 2h;  // far past the create window: the rooms still count while they live
    EXPECT_EQ(create(*store, "198.51.100.1"), StoreStatus::Ok) << "the first four have ended";
    EXPECT_EQ(create(*store, "198.51.100.2"), StoreStatus::Ok);
}

TEST_F(MemoryRoomCaps, ExpiryInSlicesDropsEveryEndedRoomAndKeepsUsedOnes) {
    constexpr int kRooms = 600;  // several slices' worth
    auto store = makeStore(kRooms);
    std::vector<std::string> pins(kRooms);
    for (int i = 0; i < kRooms; ++i) {
        ASSERT_EQ(create(*store, clientNumber(i), &pins[i]), StoreStatus::Ok);
    }
    // At 20 minutes no room has ended, and reading the even ones starts their idle time again. At
    // 35 minutes the odd ones have been unused for all 35 and are gone, the even ones for only 15.
    now += 20min;
    for (int i = 0; i < kRooms; i += 2) ASSERT_EQ(read(*store, pins[i]), StoreStatus::Ok);
    now += 15min;  // the odd rooms have ended, the even ones were used 15 minutes ago
    // Every ended room makes room for a new one, the used ones keep theirs.
    for (int i = 0; i < kRooms / 2; ++i) {
        // 300 rooms live and 300 have ended, so with a cap of 600 exactly 300 creates must pass.
        // Each one has to succeed when it is made: a create may not be refused because ended rooms
        // are still waiting for a later slice.
        ASSERT_EQ(create(*store, clientNumber(kRooms + i)), StoreStatus::Ok) << i;
    }
    EXPECT_EQ(create(*store, clientNumber(2 * kRooms)), StoreStatus::Full);
    for (int i = 0; i < kRooms; i += 2) {
        EXPECT_EQ(read(*store, pins[i]), StoreStatus::Ok) << pins[i];
    }
    EXPECT_EQ(store->liveRooms(), static_cast<std::size_t>(kRooms));
    now += 12h;  // then all of them end at their lifetime, however busy
    // No create or read came since the clock moved, so the count itself must leave out rooms that
    // have ended.
    EXPECT_EQ(store->liveRooms(), 0U);
    for (int i = 0; i < kRooms; ++i) {
        // The full cap is free again. The numbers from 1800 on were not used before, so no address
        // has more than one room here.
        ASSERT_EQ(create(*store, clientNumber(3 * kRooms + i)), StoreStatus::Ok) << i;
    }
}

}  // namespace
}  // namespace lecternix::relay
