// Two relay programs sharing one private redis-server: rooms, PINs and limits are the server's,
// whichever relay a request reaches.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "redis_process.h"
#include "relay_client.h"
#include "relay_process.h"
#include "silent_proxy.h"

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

// Redis goes while both relays are busy sending it commands: a relay that writes to the
// connection Redis closed gets EPIPE and reconnects; it never ends.
TEST_F(TwoRelaysTest, RedisGoingAwayUnderLoadEndsNoRelay) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string poll =
        "GET /api/room?room=" + room->pin + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::atomic<bool> stop{false};
    std::vector<std::thread> phones;
    for (int i = 0; i < 4; ++i) {
        phones.emplace_back([&, i] {
            const std::uint16_t port = (i % 2 == 0 ? first : second)->port();
            for (int n = 0; n < 2000 && !stop.load(); ++n) sendRaw(port, poll);
        });
    }
    std::this_thread::sleep_for(300ms);
    redis->stop();
    std::this_thread::sleep_for(300ms);
    stop.store(true);
    for (std::thread& phone : phones) phone.join();
    EXPECT_TRUE(first->process().running());
    EXPECT_TRUE(second->process().running());
    redis->start();
    ASSERT_TRUE(redis->ready());
    for (const auto* relay : {first.get(), second.get()})
        EXPECT_TRUE(healthBecomes(relay->port(), "HTTP/1.1 200 OK"));
}

// Phone commands sent while Redis is frozen: each is answered 504 with its id at its
// time-out, none 503 (all reached Redis); once Redis runs again every one turns out applied,
// and the phone's retry with the id learns its seq without applying it again.
TEST_F(TwoRelaysTest, CommandsInFlightWhileRedisIsFrozenAreAnswered504AndTheirRetriesResolve) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    ASSERT_TRUE(healthBecomes(first->port(), "HTTP/1.1 200 OK"));
    ASSERT_TRUE(healthBecomes(second->port(), "HTTP/1.1 200 OK"));
    constexpr int kInFlight = 16;
    const auto commandOn = [&](int i) {
        const std::string body = nlohmann::json{
            {"action", "next"},
            {"room", room->pin},
            {"key", keyOf(*room)},
            {"id", "tap-" + std::to_string(
                                i)}}.dump();
        return sendRaw((i % 2 == 0 ? first : second)->port(),
                       "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    std::vector<std::string> answers(kInFlight);
    redis->freeze();
    std::vector<std::thread> phones;
    for (int i = 0; i < kInFlight; ++i) phones.emplace_back([&, i] { answers[i] = commandOn(i); });
    for (std::thread& phone : phones) phone.join();
    redis->thaw();
    for (int i = 0; i < kInFlight; ++i) {
        EXPECT_EQ(statusLineOf(answers[i]), "HTTP/1.1 504 Gateway Timeout");
        EXPECT_NE(answers[i].find(R"("id":"tap-)" + std::to_string(i) + "\""), std::string::npos)
            << answers[i];
    }
    // Redis works through each connection's backlog in its own turn.
    std::optional<CloudState> state;
    for (int i = 0; i < 100 && (!state || state->seq < kInFlight); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        state = receiver.poll(room->pin);
    }
    EXPECT_EQ(state, (CloudState{kInFlight, 1 + kInFlight, false}));

    std::set<std::int64_t> seqs;
    for (int i = 0; i < kInFlight; ++i) {
        const std::string retry = commandOn(i);
        ASSERT_EQ(statusLineOf(retry), "HTTP/1.1 200 OK") << retry;
        const auto json =
            nlohmann::json::parse(retry.substr(retry.find("\r\n\r\n") + 4), nullptr, false);
        ASSERT_TRUE(json.is_object() && json.contains("command")) << retry;
        EXPECT_EQ(json["command"]["id"], "tap-" + std::to_string(i));
        seqs.insert(json["command"]["seq"].get<std::int64_t>());
    }
    EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kInFlight));
    EXPECT_EQ(receiver.poll(room->pin), state) << "no retry applied again";
}

// A receiver's log read after `after`, held up to 5 s.
std::string heldRead(const CloudRoom& room, int after) {
    return "GET /api/room?room=" + room.pin + "&after=" + std::to_string(after) +
           "&wait=5 HTTP/1.1\r\nHost: x\r\nX-Room-Key: " + keyOf(room) +
           "\r\nConnection: close\r\n\r\n";
}

// The read is held on the first relay, the phone's command reaches the second: Redis's
// pub/sub wakes the read before its 5 s are up (then it would have no commands).
TEST_F(TwoRelaysTest, ACommandOnOneWakesAReadHeldOnTheOther) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    ASSERT_TRUE(healthBecomes(first->port(), "HTTP/1.1 200 OK"));
    ASSERT_TRUE(healthBecomes(second->port(), "HTTP/1.1 200 OK"));
    std::string answer;
    std::thread held([&] { answer = sendRaw(first->port(), heldRead(*room, 0), 15s); });
    std::this_thread::sleep_for(300ms);  // the read is held by now
    RelayClient phone(second->origin());
    EXPECT_TRUE(phone.command("next", room->pin, keyOf(*room)));
    held.join();
    ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
    auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(json["commands"].size(), 1U);
    EXPECT_LE(json["commands"][0]["left"], 3000) << "its deadline runs on Redis's clock";
    json["commands"][0].erase("left");
    EXPECT_EQ(json["commands"], nlohmann::json::parse(R"([{"seq":1,"action":"next"}])"));
    EXPECT_EQ(json["missed"], 0);
}

// A relay on Redis that restarts (an upgrade, a crash) costs no tap: rooms, their logs and keys
// are Redis's, so the tap before the restart and the one after both reach the receiver's next
// log read, in order, through the new relay process.
TEST(RelayOnRedis, ARestartCostsNoTap) {
    if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    RedisProcess redis;
    ASSERT_TRUE(redis.ready()) << "redis-server did not start";
    const std::vector<std::string> options = {"--store", redis.url()};
    auto relay = std::make_unique<RelayProcess>(options);
    ASSERT_NE(relay->port(), 0);
    ASSERT_TRUE(healthBecomes(relay->port(), "HTTP/1.1 200 OK"));
    const std::optional<CloudRoom> room = RelayClient(relay->origin()).createRoom();
    ASSERT_TRUE(room);
    EXPECT_EQ(RelayClient(relay->origin()).command("next", room->pin, keyOf(*room)),
              (CloudState{1, 2, false}));
    relay.reset();  // ends on SIGTERM
    relay = std::make_unique<RelayProcess>(options);
    ASSERT_NE(relay->port(), 0);
    ASSERT_TRUE(healthBecomes(relay->port(), "HTTP/1.1 200 OK"));
    EXPECT_EQ(RelayClient(relay->origin()).command("esc", room->pin, keyOf(*room)),
              (CloudState{2, 2, false}));
    const std::string answer = sendRaw(relay->port(), heldRead(*room, 0), 15s);
    ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
    const auto json = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_EQ(json["commands"].size(), 2U) << answer;
    EXPECT_EQ(json["commands"][0]["action"], "next");
    EXPECT_EQ(json["commands"][1]["action"], "esc");
}

// Redis going away while reads are held on both relays: each is answered, none hangs.
TEST_F(TwoRelaysTest, ReadsHeldWhileRedisGoesAwayAreAnswered) {
    RelayClient receiver(first->origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    ASSERT_TRUE(healthBecomes(first->port(), "HTTP/1.1 200 OK"));
    ASSERT_TRUE(healthBecomes(second->port(), "HTTP/1.1 200 OK"));
    std::string answers[2];
    std::vector<std::thread> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back([&, i] {
            answers[i] = sendRaw((i == 0 ? first : second)->port(), heldRead(*room, 0), 15s);
        });
    }
    std::this_thread::sleep_for(300ms);
    redis->stop();
    for (std::thread& thread : held) thread.join();
    for (const std::string& answer : answers) {
        EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 503 Service Unavailable") << answer;
    }
    redis->start();
    ASSERT_TRUE(redis->ready());
    EXPECT_TRUE(healthBecomes(first->port(), "HTTP/1.1 200 OK"));
}

// One relay reaches Redis through a path that goes silent (a NAT forgets its connections: no
// FIN, no RST). Its subscriber and command connections notice and are made again, so a tap on
// the other relay reaches a receiver held on this one within seconds rather than at the end of
// each 25 s hold; while no connection answers at all its /healthz says 503.
TEST(RelayOnRedis, ASubscriptionThatGoesSilentIsNoticedAndReplaced) {
    if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    RedisProcess redis;
    ASSERT_TRUE(redis.ready()) << "redis-server did not start";
    SilentProxy path(redis.port());
    ASSERT_NE(path.port(), 0);
    RelayProcess direct({"--store", redis.url()});
    RelayProcess behind({"--store", "redis://127.0.0.1:" + std::to_string(path.port())});
    ASSERT_NE(direct.port(), 0);
    ASSERT_NE(behind.port(), 0);
    ASSERT_TRUE(healthBecomes(behind.port(), "HTTP/1.1 200 OK"));
    RelayClient receiver(behind.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    RelayClient phone(direct.origin());

    // The receiver on the relay behind the path reads as the real one does: held reads, again
    // at once after any answer, until it sees `seq`.
    const auto readUntil = [&](std::int64_t seq) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string answer = sendRaw(behind.port(), heldRead(*room, seq - 1), 25s);
            const std::size_t body = answer.find("\r\n\r\n");
            const auto json = nlohmann::json::parse(
                body == std::string::npos ? "" : answer.substr(body + 4), nullptr, false);
            if (json.is_object() && json.contains("commands") && !json["commands"].empty()) {
                return std::chrono::steady_clock::now();
            }
            if (statusLineOf(answer) != "HTTP/1.1 200 OK") std::this_thread::sleep_for(100ms);
        }
        return std::chrono::steady_clock::time_point::max();
    };

    std::chrono::steady_clock::time_point arrived;
    std::thread held([&] { arrived = readUntil(1); });
    std::this_thread::sleep_for(300ms);  // the read is held by now
    path.dropExisting();
    const auto tapped = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone.command("next", room->pin, keyOf(*room)));
    held.join();
    ASSERT_NE(arrived, std::chrono::steady_clock::time_point::max()) << "the tap never arrived";
    EXPECT_LT(arrived - tapped, 10s) << "well before a 25 s hold would have ended";

    path.silenceAll();
    EXPECT_TRUE(healthBecomes(behind.port(), "HTTP/1.1 503 Service Unavailable"));
    path.resume();
    EXPECT_TRUE(healthBecomes(behind.port(), "HTTP/1.1 200 OK"));
    std::thread again([&] { arrived = readUntil(2); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(phone.command("next", room->pin, keyOf(*room)));
    again.join();
    EXPECT_NE(arrived, std::chrono::steady_clock::time_point::max()) << "taps flow again";
}

// Redis ends the room by its key's time-out and tells no one: the read held on it is still
// answered with the 404 of any missing room when the room ends, not when its 25 s wait is up
// (the client gives up after 15 s).
TEST(RelayOnRedis, AReadHeldOnARoomThatEndsIsAnswered404WhenItEnds) {
    if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    RedisProcess redis;
    ASSERT_TRUE(redis.ready()) << "redis-server did not start";
    RelayProcess relay({"--store", redis.url(), "--room-lifetime", "3"});
    ASSERT_NE(relay.port(), 0);
    ASSERT_TRUE(healthBecomes(relay.port(), "HTTP/1.1 200 OK"));
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string answer = sendRaw(relay.port(), heldRead(*room, 0), 15s);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found") << answer;
    EXPECT_NE(answer.find(R"({"error":"not found"})"), std::string::npos) << answer;
}

// A Redis older than 7.0 would leave rate counters without a time-out: the relay refuses it.
TEST(RelayOnOldRedis, RefusesToStartAndSaysWhy) {
    FakeRedis old("6.2.14");
    ASSERT_NE(old.port(), 0);
    std::optional<ChildProcess> relay =
        ChildProcess::start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", LECTERNIX_RELAY_PROGRAM,
                             "--listen", "127.0.0.1:0", "--store", old.url()});
    ASSERT_TRUE(relay);
    const std::optional<std::string> line = relay->readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("6.2.14"), std::string::npos) << *line;
    EXPECT_NE(line->find("7.0"), std::string::npos) << *line;
    EXPECT_EQ(line->find("listening"), std::string::npos) << *line;
    EXPECT_EQ(relay->readLine(), std::nullopt) << "it ended";
    EXPECT_EQ(relay->stop(), 1);
}

}  // namespace
}  // namespace lecternix::relay::test
