// Two relay programs on one six-node Redis Cluster (three shards): a room lives on its PIN's
// shard, whichever relay a request reaches, and a shard without a node costs only its own rooms.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "redis_cluster_process.h"
#include "relay_client.h"
#include "relay_process.h"

namespace lecternix::relay::test {
namespace {

std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string heldRead(const CloudRoom& room, int after) {
    return "GET /api/room?room=" + room.pin + "&after=" + std::to_string(after) +
           "&wait=5 HTTP/1.1\r\nHost: x\r\nX-Room-Key: " + keyOf(room) +
           "\r\nConnection: close\r\n\r\n";
}

std::string poll(const CloudRoom& room) {
    return "GET /api/room?room=" + room.pin + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::string roomKey(const CloudRoom& room) { return "room:{" + room.pin + "}"; }

class TwoRelaysOnAClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
        cluster = std::make_unique<RedisClusterProcess>();
        ASSERT_TRUE(cluster->ready()) << "the Redis Cluster did not start";
        const std::vector<std::string> options = {"--store", cluster->seedUrl(), "--trusted-proxy",
                                                  "127.0.0.1/32"};
        first = std::make_unique<RelayProcess>(options);
        second = std::make_unique<RelayProcess>(options);
        ASSERT_NE(first->port(), 0);
        ASSERT_NE(second->port(), 0);
    }

    // Rooms made on the first relay until each of the three shards holds `each` of them, by
    // the primary that serves them.
    std::map<std::uint16_t, std::vector<CloudRoom>> roomsOnEveryShard(std::size_t each) {
        std::map<std::uint16_t, std::vector<CloudRoom>> rooms;
        for (int i = 0; i < 120; ++i) {
            // Each create from its own forwarded client, so the create limit stays out of it.
            HttpRequest request;
            request.method = "POST";
            request.url = cloudCreateUrl(first->origin()).value_or("");
            request.headers = {{"Content-Type", "application/json"},
                               {"Origin", first->origin()},
                               {"X-Forwarded-For", "192.0.2." + std::to_string(i + 1)}};
            request.body = std::string(kCloudCreateBody);
            RelayClient creator(first->origin());
            const std::optional<CloudRoom> room =
                parseCloudRoomReply(creator.send(std::move(request)), first->origin());
            if (!room) continue;
            std::vector<CloudRoom>& on = rooms[cluster->primaryFor(roomKey(*room))];
            if (on.size() < each) on.push_back(*room);
            if (rooms.size() == 3 &&
                std::all_of(rooms.begin(), rooms.end(),
                            [&](const auto& shard) { return shard.second.size() == each; })) {
                break;
            }
        }
        return rooms;
    }

    std::unique_ptr<RedisClusterProcess> cluster;
    std::unique_ptr<RelayProcess> first;
    std::unique_ptr<RelayProcess> second;
};

// On every shard: the receiver's read is held on the first relay and the phone's command
// reaches the second; the room's events wake the read before its 5 s are up, with the command.
TEST_F(TwoRelaysOnAClusterTest, APhonesCommandOnOneWakesTheReceiversReadHeldOnTheOther) {
    const auto rooms = roomsOnEveryShard(2);
    ASSERT_EQ(rooms.size(), 3U) << "rooms on all three shards";
    for (const auto& [primary, shardRooms] : rooms) {
        ASSERT_NE(primary, 0);
        ASSERT_EQ(shardRooms.size(), 2U);
        for (const CloudRoom& room : shardRooms) {
            SCOPED_TRACE(room.pin + " on the shard of " + std::to_string(primary));
            std::string answer;
            const auto started = std::chrono::steady_clock::now();
            std::thread held([&] { answer = sendRaw(first->port(), heldRead(room, 0), 15s); });
            std::this_thread::sleep_for(300ms);  // the read is held by now
            RelayClient phone(second->origin());
            EXPECT_EQ(phone.command("next", room.pin, keyOf(room)), (CloudState{1, 2, false}));
            held.join();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "woken, not timed out";
            ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
            const auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
            ASSERT_EQ(json["commands"].size(), 1U) << answer;
            EXPECT_EQ(json["commands"][0]["seq"], 1);
            EXPECT_EQ(json["commands"][0]["action"], "next");
            RelayClient otherReceiver(second->origin());
            EXPECT_EQ(otherReceiver.poll(room.pin), (CloudState{1, 2, false}));
        }
    }
}

// After a shard's primary is killed and its replica promoted, both relays follow it: a phone's
// command on that shard (retried while it is answered 503, which was never sent) wakes the
// receiver's read held on the other relay, whose subscription went to the promoted node.
TEST_F(TwoRelaysOnAClusterTest, AfterAFailoverAHeldReadIsWokenThroughThePromotedReplica) {
    const auto rooms = roomsOnEveryShard(1);
    ASSERT_EQ(rooms.size(), 3U) << "rooms on all three shards";
    const auto& [lost, lostRooms] = *rooms.begin();
    const CloudRoom& room = lostRooms.front();
    ASSERT_TRUE(cluster->kill(lost));
    ASSERT_NE(cluster->waitForPromotion(roomKey(room), lost, std::chrono::seconds(15)), 0);
    std::string answer;
    const auto started = std::chrono::steady_clock::now();
    std::thread held([&] {
        // The first relay may answer 503 once while it learns the new map.
        for (int i = 0; i < 20; ++i) {
            answer = sendRaw(first->port(), heldRead(room, 0), 15s);
            if (statusLineOf(answer) != "HTTP/1.1 503 Service Unavailable") return;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    RelayClient phone(second->origin());
    std::optional<CloudState> state;
    for (int i = 0; i < 20 && !state; ++i) {
        state = phone.command("next", room.pin, keyOf(room));
        if (!state) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state, (CloudState{1, 2, false}));
    held.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "woken, not timed out";
    ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
    const auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(json["commands"].size(), 1U) << answer;
    EXPECT_EQ(json["commands"][0]["seq"], 1);
}

// A shard that loses its primary and then its promoted replica serves nothing: its rooms are
// answered 503 on both relays while the rooms of the two other shards are served.
TEST_F(TwoRelaysOnAClusterTest, AShardWithoutANodeCostsOnlyItsOwnRooms) {
    const auto rooms = roomsOnEveryShard(1);
    ASSERT_EQ(rooms.size(), 3U) << "rooms on all three shards";
    const auto& [lost, lostRooms] = *rooms.begin();
    ASSERT_TRUE(cluster->kill(lost));
    const std::uint16_t promoted =
        cluster->waitForPromotion(roomKey(lostRooms.front()), lost, std::chrono::seconds(15));
    ASSERT_NE(promoted, 0);
    ASSERT_TRUE(cluster->kill(promoted));
    for (const RelayProcess* relay : {first.get(), second.get()}) {
        SCOPED_TRACE(relay->port());
        // Each relay notices within seconds: the node's connection is refused at once.
        bool refused = false;
        for (int i = 0; i < 100 && !refused; ++i) {
            refused = statusLineOf(sendRaw(relay->port(), poll(lostRooms.front()))) ==
                      "HTTP/1.1 503 Service Unavailable";
            if (!refused) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(refused);
        for (const auto& [primary, shardRooms] : rooms) {
            if (primary == lost) continue;
            EXPECT_EQ(statusLineOf(sendRaw(relay->port(), poll(shardRooms.front()))),
                      "HTTP/1.1 200 OK");
            RelayClient phone(relay->origin());
            EXPECT_TRUE(phone.command("next", shardRooms.front().pin, keyOf(shardRooms.front())));
        }
    }
}

}  // namespace
}  // namespace lecternix::relay::test
