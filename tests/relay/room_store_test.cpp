// Both stores held to one behaviour through the store interface: the room rules, the limits and
// the expiry. The Redis store runs against a private redis-server.
#include <future>
#include <memory>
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
