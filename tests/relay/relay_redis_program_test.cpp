// Two relay programs sharing one private redis-server: rooms, PINs and limits are the server's,
// whichever relay a request reaches.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "redis_process.h"
#include "relay_client.h"
#include "relay_process.h"

namespace lecternix::relay::test {
namespace {

std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string createRequest(const std::string& forwardedFor = {}) {
    return "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 31\r\n" +
           (forwardedFor.empty() ? std::string() : "X-Forwarded-For: " + forwardedFor + "\r\n") +
           "\r\n" + std::string(kCloudCreateBody);
}

class TwoRelaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
        redis = std::make_unique<RedisProcess>();
        ASSERT_TRUE(redis->ready()) << "redis-server did not start";
        const std::vector<std::string> options = {"--store", redis->url(), "--trusted-proxy",
                                                  "127.0.0.1/32"};
        first = std::make_unique<RelayProcess>(options);
        second = std::make_unique<RelayProcess>(options);
        ASSERT_NE(first->port(), 0);
        ASSERT_NE(second->port(), 0);
    }

    std::unique_ptr<RedisProcess> redis;
    std::unique_ptr<RelayProcess> first;
    std::unique_ptr<RelayProcess> second;
};

TEST_F(TwoRelaysTest, ARoomMadeOnOneIsPolledAndCommandedOnTheOther) {
    // The receiver is configured with the first relay's origin, the phone reaches the second.
    RelayClient receiver(first->origin());
    RelayClient phone(second->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room) << receiver.lastBody.value_or("(no reply)");
    EXPECT_EQ(phone.command("next", room->pin, keyOf(*room)), (CloudState{1, 2, false}));
    EXPECT_EQ(phone.command("blackout", room->pin, keyOf(*room)), (CloudState{2, 2, true}));
    EXPECT_EQ(receiver.poll(room->pin), (CloudState{2, 2, true}));
    RelayClient otherReceiver(second->origin());
    EXPECT_EQ(otherReceiver.poll(room->pin), (CloudState{2, 2, true}));
    EXPECT_FALSE(phone.command("next", room->pin, "wrong"));
}

TEST_F(TwoRelaysTest, ConcurrentCreatesOnBothGetDistinctPins) {
    std::vector<std::string> pins;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::uint16_t port = (i % 2 == 0 ? first : second)->port();
                // Each create from its own forwarded client, so the create limit stays out of it.
                const std::string answer =
                    sendRaw(port, createRequest("192.0.2." + std::to_string(t * 10 + i)));
                const std::size_t body = answer.find("\r\n\r\n");
                const auto json = nlohmann::json::parse(
                    body == std::string::npos ? "" : answer.substr(body + 4), nullptr, false);
                std::lock_guard lock(mutex);
                pins.push_back(json.is_object() && json.contains("room")
                                   ? json["room"].get<std::string>()
                                   : "");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::sort(pins.begin(), pins.end());
    ASSERT_EQ(pins.size(), 40U);
    EXPECT_FALSE(pins.front().empty()) << "every create succeeded";
    EXPECT_EQ(std::adjacent_find(pins.begin(), pins.end()), pins.end());
}

TEST_F(TwoRelaysTest, LimitsAreShared) {
    for (int i = 0; i < 10; ++i) {
        const std::uint16_t port = (i % 2 == 0 ? first : second)->port();
        ASSERT_EQ(statusLineOf(sendRaw(port, createRequest("198.51.100.3"))), "HTTP/1.1 200 OK");
    }
    for (const auto* relay : {first.get(), second.get()}) {
        EXPECT_EQ(statusLineOf(sendRaw(relay->port(), createRequest("198.51.100.3"))),
                  "HTTP/1.1 429 Too Many Requests");
    }
}

// The relay's /healthz status line within 10 s: it reconnects to Redis after a back-off.
bool healthBecomes(std::uint16_t port, const std::string& statusLine) {
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
        if (statusLineOf(sendRaw(port, health)) == statusLine) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(TwoRelaysTest, SurviveRedisRestarting) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string poll =
        "GET /api/room?room=" + room->pin + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    redis->stop();
    for (const auto* relay : {first.get(), second.get()}) {
        EXPECT_TRUE(healthBecomes(relay->port(), "HTTP/1.1 503 Service Unavailable"));
        EXPECT_EQ(statusLineOf(sendRaw(relay->port(), poll)), "HTTP/1.1 503 Service Unavailable");
    }
    redis->start();
    ASSERT_TRUE(redis->ready());
    for (const auto* relay : {first.get(), second.get()}) {
        EXPECT_TRUE(healthBecomes(relay->port(), "HTTP/1.1 200 OK"));
        // This server kept nothing, so the room is gone; new rooms work at once.
        EXPECT_EQ(statusLineOf(sendRaw(relay->port(), poll)), "HTTP/1.1 404 Not Found");
    }
    EXPECT_TRUE(receiver.createRoom());
    EXPECT_TRUE(first->process().running());
    EXPECT_TRUE(second->process().running());
}

// Phone commands sent while Redis is frozen: each is answered 504 at its time-out, none 503
// (all reached Redis), and once Redis runs again every one turns out applied.
TEST_F(TwoRelaysTest, CommandsInFlightWhileRedisIsFrozenAreAnswered504AndApplied) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    ASSERT_TRUE(healthBecomes(first->port(), "HTTP/1.1 200 OK"));
    ASSERT_TRUE(healthBecomes(second->port(), "HTTP/1.1 200 OK"));
    constexpr int kInFlight = 16;
    std::vector<std::string> statusLines(kInFlight);
    redis->freeze();
    std::vector<std::thread> phones;
    for (int i = 0; i < kInFlight; ++i) {
        phones.emplace_back([&, i] {
            const std::string body = nlohmann::json{
                {"action", "next"},
                {"room", room->pin},
                {"key", keyOf(*room)},
                {"id", "tap-" + std::to_string(
                                    i)}}.dump();
            const std::uint16_t port = (i % 2 == 0 ? first : second)->port();
            statusLines[i] = statusLineOf(sendRaw(
                port,
                "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body));
        });
    }
    for (std::thread& phone : phones) phone.join();
    redis->thaw();
    for (const std::string& line : statusLines) EXPECT_EQ(line, "HTTP/1.1 504 Gateway Timeout");
    EXPECT_EQ(receiver.poll(room->pin), (CloudState{kInFlight, 1 + kInFlight, false}));
}

// A Redis older than 7.0 would leave rate counters without a time-out: the relay refuses it.
TEST(RelayOnOldRedis, RefusesToStartAndSaysWhy) {
    FakeRedis old("6.2.14");
    ASSERT_NE(old.port(), 0);
    ChildProcess relay({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LECTERNIX_RELAY_PROGRAM,
                        "--listen", "127.0.0.1:0", "--store", old.url()});
    const std::optional<std::string> line = relay.readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("6.2.14"), std::string::npos) << *line;
    EXPECT_NE(line->find("7.0"), std::string::npos) << *line;
    EXPECT_EQ(line->find("listening"), std::string::npos) << *line;
    EXPECT_EQ(relay.readLine(), std::nullopt) << "it ended";
    EXPECT_EQ(relay.stop(), 1);
}

}  // namespace
}  // namespace lecternix::relay::test
