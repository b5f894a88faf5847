// Both stores held to one behaviour through the store interface: the room rules, the limits and
// the expiry. The Redis store runs against a private redis-server.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "redis_process.h"
#include "relay/memory_room_store.h"
#include "relay/redis_room_store.h"

namespace lecternix::relay {
namespace {

using namespace std::chrono_literals;

enum class Kind { Memory, Redis };

class RoomStoreTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::Redis) {
            if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
            redis_ = std::make_unique<test::RedisProcess>();
            ASSERT_TRUE(redis_->ready()) << "redis-server did not start";
        }
    }

    std::unique_ptr<RoomStore> makeStore(RelayLimits limits = {}) {
        if (GetParam() == Kind::Memory) return std::make_unique<MemoryRoomStore>(limits);
        return std::make_unique<RedisRoomStore>(RedisAddress{"127.0.0.1", redis_->port(), 2},
                                                limits);
    }

    static CreatedRoom create(RoomStore& store, const std::string& client = "192.0.2.1",
                              std::int64_t total = 120) {
        std::promise<CreatedRoom> done;
        store.createRoom(client, total, [&](CreatedRoom room) { done.set_value(std::move(room)); });
        return wait(done.get_future());
    }
    static RoomReply read(RoomStore& store, const std::string& pin,
                          const std::string& client = "192.0.2.1") {
        return read(store, RoomRead{client, pin, std::nullopt, std::nullopt, std::nullopt});
    }
    static RoomReply read(RoomStore& store, const RoomRead& request) {
        std::promise<RoomReply> done;
        store.readRoom(request, [&](RoomReply reply) { done.set_value(std::move(reply)); });
        return wait(done.get_future());
    }
    static CommandReply command(RoomStore& store, const std::string& pin, const std::string& key,
                                RoomAction action, const std::string& client = "192.0.2.1",
                                const std::string& id = {}) {
        std::promise<CommandReply> done;
        store.commandRoom(RoomCommand{client, pin, key, action, id},
                          [&](CommandReply reply) { done.set_value(std::move(reply)); });
        return wait(done.get_future());
    }
    static bool healthy(RoomStore& store) {
        std::promise<bool> done;
        store.checkHealth([&](bool ok) { done.set_value(ok); });
        return wait(done.get_future());
    }

    template <typename T>
    static T wait(std::future<T> future) {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

    std::unique_ptr<test::RedisProcess> redis_;
};

TEST_P(RoomStoreTest, CommandsFollowTheRoomRules) {
    auto store = makeStore();
    const CreatedRoom room = create(*store, "192.0.2.1", 3);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    EXPECT_TRUE(isRoomPin(room.pin));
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
        EXPECT_EQ(read(*store, room.pin).state, expected);
    }
    EXPECT_TRUE(healthy(*store));
}

TEST_P(RoomStoreTest, MissesAreCountedAndLimited) {
    auto store = makeStore();
    const CreatedRoom room = create(*store);
    ASSERT_EQ(room.status, StoreStatus::Ok);
    const std::string prober = "198.51.100.66";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read(*store, "", prober).status, StoreStatus::Missing);
        ASSERT_EQ(command(*store, room.pin, "", RoomAction::Next, prober).status,
                  StoreStatus::Missing);
    }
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
    auto store = makeStore();
    SKIP_WITHOUT_LOG(*store);
    std::mutex mutex;
    std::vector<std::string> told;
    store->setChangeListener([&](const std::string& pin) {
        std::lock_guard lock(mutex);
        told.push_back(pin);
    });
    const auto toldCount = [&] {
        std::lock_guard lock(mutex);
        return told.size();
    };
    const CreatedRoom room = create(*store);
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
    EXPECT_EQ(toldCount(), 2U) << "two commands applied";

    const auto report = [&](const std::string& key, std::vector<OutcomeReport::Entry> entries) {
        std::promise<StoreStatus> done;
        store->reportOutcomes(OutcomeReport{client, room.pin, key, std::move(entries)},
                              [&](StoreStatus status) { done.set_value(status); });
        return wait(done.get_future());
    };
    const CommandOutcome refused{false, "Grant keyboard access first"};
    EXPECT_EQ(report(room.key + "x", {{1, {true, ""}}}), StoreStatus::Missing);
    EXPECT_EQ(toldCount(), 2U);
    EXPECT_EQ(report(room.key, {{2, refused}, {1, {true, ""}}, {2, {true, ""}}, {9, {true, ""}}}),
              StoreStatus::Ok);
    EXPECT_EQ(toldCount(), 3U);
    EXPECT_EQ(report(room.key, {{1, {false, "late"}}}), StoreStatus::Ok);
    EXPECT_EQ(toldCount(), 3U) << "an outcome already known changes nothing";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(told, std::vector<std::string>(3, room.pin));
    }

    const RoomReply log = read(*store, RoomRead{client, room.pin, room.key, 0, std::nullopt});
    ASSERT_EQ(log.status, StoreStatus::Ok);
    EXPECT_EQ(log.log, (LogSlice{{{1, RoomAction::Next, "a", CommandOutcome{true, ""}},
                                  {2, RoomAction::Blackout, "", refused}},
                                 0}));
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next, client, "a").command.outcome,
              (CommandOutcome{true, ""}));
    EXPECT_EQ(read(*store, RoomRead{client, room.pin, room.key, 7, std::nullopt}).log, LogSlice{})
        << "a read ahead of the room";
    store->setChangeListener({});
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
    receiver.follow = std::chrono::milliseconds(10'000);
    EXPECT_TRUE(read(*store, receiver).following);
    EXPECT_TRUE(read(*store, phone).following);
    EXPECT_TRUE(command(*store, room.pin, room.key, RoomAction::Next).following);
}

TEST_P(RoomStoreTest, TheRoomsKeyPassesTheMissLimitOfItsAddress) {
    auto store = makeStore();
    SKIP_WITHOUT_LOG(*store);
    const CreatedRoom room = create(*store);
    const std::string nat = "198.51.100.77";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(read(*store, "", nat).status, StoreStatus::Missing);
    EXPECT_EQ(read(*store, room.pin, nat).status, StoreStatus::Limited);
    EXPECT_EQ(
        read(*store, RoomRead{nat, room.pin, room.key + "x", std::nullopt, std::nullopt}).status,
        StoreStatus::Limited);
    EXPECT_EQ(read(*store, RoomRead{nat, room.pin, room.key, 0, std::nullopt}).status,
              StoreStatus::Ok);
    EXPECT_EQ(command(*store, room.pin, room.key, RoomAction::Next, nat).status, StoreStatus::Ok);
    std::promise<StoreStatus> reported;
    store->reportOutcomes(OutcomeReport{nat, room.pin, room.key, {{1, {true, ""}}}},
                          [&](StoreStatus status) { reported.set_value(status); });
    EXPECT_EQ(wait(reported.get_future()), StoreStatus::Ok);
}

TEST_P(RoomStoreTest, CreatesAreLimitedPerClient) {
    auto store = makeStore();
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
    ASSERT_EQ(read(*store, busy.pin).status, StoreStatus::Ok);  // a use: idle time starts again
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(read(*store, idle.pin).status, StoreStatus::Missing);
    EXPECT_EQ(read(*store, busy.pin).status, StoreStatus::Ok);
    std::this_thread::sleep_for(1700ms);  // past the lifetime though used a moment ago
    EXPECT_EQ(command(*store, busy.pin, busy.key, RoomAction::Next).status, StoreStatus::Missing);
}

TEST_P(RoomStoreTest, ManyConcurrentCreatesGetDistinctPins) {
    auto store = makeStore();
    std::vector<std::string> pins;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const CreatedRoom room =
                    create(*store, "10.0." + std::to_string(t) + "." + std::to_string(i));
                std::lock_guard lock(mutex);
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

INSTANTIATE_TEST_SUITE_P(Stores, RoomStoreTest, ::testing::Values(Kind::Memory, Kind::Redis),
                         [](const auto& info) {
                             return info.param == Kind::Memory ? "Memory" : "Redis";
                         });

// The memory store on a clock the test moves: the room caps, and expiry worked in slices.
class MemoryRoomCaps : public ::testing::Test {
protected:
    std::unique_ptr<MemoryRoomStore> makeStore(std::int64_t maxRooms,
                                               std::int64_t perAddress = 32) {
        RelayLimits limits;
        limits.maxRooms = maxRooms;
        limits.liveRoomsPerAddress = perAddress;
        limits.createsPerWindow = 1'000'000;
        return std::make_unique<MemoryRoomStore>(limits, [this] { return now; });
    }
    static StoreStatus create(RoomStore& store, const std::string& client,
                              std::string* pin = nullptr) {
        StoreStatus status = StoreStatus::Unavailable;
        store.createRoom(client, 10, [&](CreatedRoom room) {
            status = room.status;
            if (pin != nullptr) *pin = room.pin;
        });
        return status;
    }
    static StoreStatus read(RoomStore& store, const std::string& pin) {
        StoreStatus status = StoreStatus::Unavailable;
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
    now += 29min;
    EXPECT_EQ(create(*store, clientNumber(3)), StoreStatus::Full) << "none has ended yet";
    now += 2min;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(create(*store, clientNumber(10 + i)), StoreStatus::Ok);
    EXPECT_EQ(create(*store, clientNumber(20)), StoreStatus::Full);
}

TEST_F(MemoryRoomCaps, OneAddressHoldsOnlyItsShareOfLiveRooms) {
    auto store = makeStore(1000, 4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(create(*store, "198.51.100.1"), StoreStatus::Ok);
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
    now += 20min;
    for (int i = 0; i < kRooms; i += 2) ASSERT_EQ(read(*store, pins[i]), StoreStatus::Ok);
    now += 15min;  // the odd rooms have ended, the even ones were used 15 minutes ago
    // Every ended room makes room for a new one, the used ones keep theirs.
    for (int i = 0; i < kRooms / 2; ++i) {
        ASSERT_EQ(create(*store, clientNumber(kRooms + i)), StoreStatus::Ok) << i;
    }
    EXPECT_EQ(create(*store, clientNumber(2 * kRooms)), StoreStatus::Full);
    for (int i = 0; i < kRooms; i += 2) {
        EXPECT_EQ(read(*store, pins[i]), StoreStatus::Ok) << pins[i];
    }
    EXPECT_EQ(store->liveRooms(), static_cast<std::size_t>(kRooms));
    now += 12h;  // then all of them end at their lifetime, however busy
    EXPECT_EQ(store->liveRooms(), 0U);
    for (int i = 0; i < kRooms; ++i) {
        ASSERT_EQ(create(*store, clientNumber(3 * kRooms + i)), StoreStatus::Ok) << i;
    }
}

TEST(RedisRoomStore, AnswersUnavailableWhileRedisIsGoneAndRecovers) {
    if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    test::RedisProcess redis;
    ASSERT_TRUE(redis.ready());
    RedisRoomStore store({"127.0.0.1", redis.port(), 2}, {});
    const auto created = [&] {
        std::promise<CreatedRoom> done;
        store.createRoom("192.0.2.1", 120, [&](CreatedRoom room) { done.set_value(room); });
        return done.get_future().get();
    };
    const auto status = [&](const std::string& pin) {
        std::promise<RoomReply> done;
        store.readRoom(RoomRead{"192.0.2.1", pin, std::nullopt, std::nullopt, std::nullopt},
                       [&](RoomReply reply) { done.set_value(reply); });
        return done.get_future().get().status;
    };
    const CreatedRoom room = created();
    ASSERT_EQ(room.status, StoreStatus::Ok);

    redis.freeze();  // gone, but keeping its data
    EXPECT_EQ(status(room.pin), StoreStatus::Unavailable);
    redis.thaw();
    EXPECT_EQ(status(room.pin), StoreStatus::Ok) << "the room is back with the server";

    redis.stop();
    EXPECT_EQ(status(room.pin), StoreStatus::Unavailable);
    EXPECT_EQ(created().status, StoreStatus::Unavailable);
    redis.start();  // back, empty: it kept nothing
    ASSERT_TRUE(redis.ready());
    EXPECT_EQ(status(room.pin), StoreStatus::Missing);
    EXPECT_EQ(created().status, StoreStatus::Ok);
}

}  // namespace
}  // namespace lecternix::relay
