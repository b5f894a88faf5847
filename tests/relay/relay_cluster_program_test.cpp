// Two relay programs on a six-node Redis Cluster (three primaries with a replica each) with taps
// flowing: a primary killed with SIGKILL, and a live room's slot moved to another shard with
// redis-cli --cluster reshard. Each room has a receiver holding its log read at one relay (the
// receiver's own log follower decides what to press) and a phone tapping with ids at the other
// (as the page does: a retry with the same id after a network error or a 504). What counts: no
// tap pressed twice, none reported pressed to the phone that the receiver never pressed, and
// taps pressed again in every room after the change.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_follower.h"
#include "cloud/cloud_protocol.h"
#include "redis_cluster_process.h"
#include "relay_process.h"

namespace lecternix::relay::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// One HTTP exchange on a connection of its own: the status and the body, status 0 when it
// failed or took longer than `limit`.
struct Answer {
    int status = 0;
    std::string body;
};

Answer exchange(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = {}, const std::string& headers = {},
                std::chrono::milliseconds limit = std::chrono::seconds(12)) {
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                                (body.empty() ? std::string()
                                              : "Content-Type: application/json\r\n"
                                                "Content-Length: " +
                                                    std::to_string(body.size()) + "\r\n") +
                                "\r\n" + body;
    const std::string raw = sendRaw(port, request, limit);
    Answer answer;
    const std::size_t space = raw.find(' ');
    const std::size_t head = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || space == std::string::npos || head == std::string::npos) {
        return answer;
    }
    answer.status = std::atoi(raw.c_str() + space + 1);
    answer.body = raw.substr(head + 4);
    return answer;
}

// What the phone was told of one tap, and when it was sent.
struct Tap {
    std::string id;
    Clock::time_point sent;
    bool toldPressed = false;
};

// A room with its receiver and its phone, each on a thread of its own.
class TappedRoom {
public:
    TappedRoom(std::string pin, std::string key, std::uint16_t receiverPort,
               std::uint16_t phonePort)
        : pin_(std::move(pin)),
          key_(std::move(key)),
          receiverPort_(receiverPort),
          phonePort_(phonePort) {}
    ~TappedRoom() { stop(); }
    TappedRoom(const TappedRoom&) = delete;
    TappedRoom& operator=(const TappedRoom&) = delete;

    const std::string& pin() const { return pin_; }

    void start() {
        receiver_ = std::thread([this] { receive(); });
        phone_ = std::thread([this] { tap(); });
    }
    // The phone stops tapping; the receiver reads on until the last tap's outcome is in (its
    // answer waited up to 5 s for it) and a read more.
    void stop() {
        tapping_ = false;
        if (phone_.joinable()) phone_.join();
        receiving_ = false;
        if (receiver_.joinable()) receiver_.join();
    }

    // Presses of `id` by the receiver.
    std::size_t pressesOf(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = presses_.find(id);
        return found == presses_.end() ? 0 : found->second.size();
    }
    std::vector<Tap> taps() const {
        std::lock_guard lock(mutex_);
        return taps_;
    }
    // When the receiver first pressed a tap after `after`; none when it has not.
    std::optional<Clock::time_point> firstPressAfter(Clock::time_point after) const {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> first;
        for (const auto& [id, times] : presses_) {
            for (const Clock::time_point at : times) {
                if (at > after && (!first || at < *first)) first = at;
            }
        }
        return first;
    }

private:
    // The receiver's loop: a plain poll first, then held log reads, each reply taken by the
    // receiver's own follower, each pressed command's outcome reported.
    void receive() {
        CloudLogFollower follower;
        const std::string keyHeader = std::string(kRoomKeyHeader) + ": " + key_ + "\r\n";
        while (receiving_) {
            const std::optional<std::int64_t> after = follower.logReadAfter();
            std::string target = "/api/room?room=" + pin_;
            if (after) {
                target += "&after=" + std::to_string(*after) +
                          "&wait=" + std::to_string(kCloudLogWaitSeconds);
            }
            const Answer answer = exchange(receiverPort_, "GET", target, {}, keyHeader);
            const Clock::time_point received = Clock::now();
            const std::optional<CloudReadReply> reply =
                answer.status == 200 ? parseCloudReadReply(answer.body) : std::nullopt;
            if (!reply) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            const CloudLogFollower::Step step =
                after ? follower.takeLogRead(*reply, *after, {received, Clock::now()})
                      : follower.takePoll(*reply);
            std::vector<CloudOutcome> outcomes;
            for (const std::int64_t seq : step.seqs) {
                for (const CloudLogCommand& command : reply->commands) {
                    if (command.seq != seq) continue;
                    std::lock_guard lock(mutex_);
                    presses_[command.id].push_back(Clock::now());
                }
                outcomes.push_back({seq, true, {}});
            }
            for (const CloudLogFollower::Dropped& dropped : step.dropped) {
                outcomes.push_back({dropped.seq, false, "late"});
            }
            for (const std::string& report : cloudOutcomeReports(pin_, key_, outcomes)) {
                exchange(receiverPort_, "POST", "/api/room", report);
            }
        }
    }

    // The phone's loop: a tap with its own id, waiting up to 5 s for its outcome, sent once
    // more after a network error or a 504; then the next.
    void tap() {
        int n = 0;
        while (tapping_) {
            Tap tap{pin_ + "-" + std::to_string(++n), Clock::now(), false};
            const std::string body =
                Json{{"action", "next"}, {"room", pin_}, {"key", key_}, {"id", tap.id}, {"wait", 5}}
                    .dump();
            Answer answer = exchange(phonePort_, "POST", "/api/room", body);
            if (answer.status == 0 || answer.status == 504) {
                answer = exchange(phonePort_, "POST", "/api/room", body);
            }
            if (answer.status == 200) {
                const Json json = Json::parse(answer.body, nullptr, false);
                tap.toldPressed = json.is_object() && json.contains("outcome") &&
                                  json["outcome"].is_object() &&
                                  json["outcome"].value("pressed", false);
            }
            {
                std::lock_guard lock(mutex_);
                taps_.push_back(tap);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    const std::string pin_;
    const std::string key_;
    const std::uint16_t receiverPort_;
    const std::uint16_t phonePort_;
    std::atomic<bool> tapping_{true};
    std::atomic<bool> receiving_{true};
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> presses_;  // by tap id
    std::vector<Tap> taps_;
    std::thread receiver_;
    std::thread phone_;
};

// What became of every tap of `rooms`.
struct TapCounts {
    std::size_t taps = 0;
    std::size_t pressed = 0;       // pressed once, and the phone told so
    std::size_t lostAndTold = 0;   // never pressed, and the phone not told pressed
    std::size_t doubled = 0;       // pressed more than once
    std::size_t toldWrongly = 0;   // told pressed, never pressed
    std::size_t notConfirmed = 0;  // pressed once, the phone not told so
};

TapCounts countTaps(const std::vector<std::unique_ptr<TappedRoom>>& rooms) {
    TapCounts counts;
    for (const auto& room : rooms) {
        for (const Tap& tap : room->taps()) {
            const std::size_t presses = room->pressesOf(tap.id);
            ++counts.taps;
            if (presses > 1) {
                ++counts.doubled;
            } else if (presses == 1) {
                ++(tap.toldPressed ? counts.pressed : counts.notConfirmed);
            } else {
                ++(tap.toldPressed ? counts.toldWrongly : counts.lostAndTold);
            }
        }
    }
    return counts;
}

std::ostream& operator<<(std::ostream& out, const TapCounts& counts) {
    return out << counts.taps << " taps: " << counts.pressed << " pressed, " << counts.lostAndTold
               << " lost and told, " << counts.doubled << " doubled, " << counts.toldWrongly
               << " told wrongly, " << counts.notConfirmed << " pressed but not confirmed";
}

class ClusterRelaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
        cluster = std::make_unique<RedisClusterProcess>();
        ASSERT_TRUE(cluster->ready()) << "the cluster did not form";
        const std::vector<std::string> options = {"--store", cluster->seedUrl(), "--trusted-proxy",
                                                  "127.0.0.1/32"};
        first = std::make_unique<RelayProcess>(options);
        second = std::make_unique<RelayProcess>(options);
        ASSERT_NE(first->port(), 0) << "the relay did not start on the cluster";
        ASSERT_NE(second->port(), 0) << "the relay did not start on the cluster";
    }

    void TearDown() override {
        rooms.clear();
        first.reset();
        second.reset();
        cluster.reset();
    }

    // A room made at the first relay from its own forwarded address; its PIN and key.
    std::optional<std::pair<std::string, std::string>> create() {
        const std::string forwarded = "X-Forwarded-For: 10.66." + std::to_string(made_ / 256) +
                                      "." + std::to_string(made_ % 256) + "\r\n";
        ++made_;
        const Answer answer =
            exchange(first->port(), "POST", "/api/room", std::string(kCloudCreateBody), forwarded);
        const Json json = Json::parse(answer.body, nullptr, false);
        if (answer.status != 200 || !json.is_object() || !json.contains("room")) return {};
        return std::pair{json["room"].get<std::string>(), json["key"].get<std::string>()};
    }

    // The room's shard: the primary serving its keys' slot (every key of a room is under the
    // hash tag of its PIN).
    std::uint16_t primaryOf(const std::string& pin) const {
        return cluster->primaryFor("{" + pin + "}");
    }

    // `perShard` rooms on every primary, receivers and phones on alternate relays, tapping.
    void tapOnEveryShard(std::size_t perShard) {
        std::map<std::uint16_t, std::size_t> placed;
        for (int tries = 0; tries < 200 && rooms.size() < perShard * 3; ++tries) {
            const auto room = create();
            ASSERT_TRUE(room) << "a create failed";
            std::size_t& here = placed[primaryOf(room->first)];
            if (here >= perShard) continue;
            ++here;
            const bool flip = rooms.size() % 2 == 1;
            rooms.push_back(std::make_unique<TappedRoom>(room->first, room->second,
                                                         (flip ? second : first)->port(),
                                                         (flip ? first : second)->port()));
        }
        ASSERT_EQ(rooms.size(), perShard * 3) << "rooms on every shard";
        for (const auto& room : rooms) room->start();
    }

    void stopTapping() {
        std::vector<std::thread> stopping;
        for (const auto& room : rooms) stopping.emplace_back([&room] { room->stop(); });
        for (std::thread& thread : stopping) thread.join();
    }

    std::unique_ptr<RedisClusterProcess> cluster;
    std::unique_ptr<RelayProcess> first;
    std::unique_ptr<RelayProcess> second;
    std::vector<std::unique_ptr<TappedRoom>> rooms;

private:
    int made_ = 0;
};

TEST_F(ClusterRelaysTest,
       APrimaryKilledMidTapsIsFollowedToItsReplicaWithNoTapDoubledOrToldWrongly) {
    tapOnEveryShard(2);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string victimPin = rooms.front()->pin();
    const std::uint16_t killed = primaryOf(victimPin);
    ASSERT_NE(killed, 0);
    const Clock::time_point killedAt = Clock::now();
    ASSERT_TRUE(cluster->kill(killed));
    const std::uint16_t promoted =
        cluster->waitForPromotion("{" + victimPin + "}", killed, std::chrono::seconds(20));
    ASSERT_NE(promoted, 0) << "no replica took over";
    std::this_thread::sleep_for(std::chrono::seconds(6));
    stopTapping();

    const TapCounts counts = countTaps(rooms);
    EXPECT_EQ(counts.doubled, 0U) << counts;
    EXPECT_EQ(counts.toldWrongly, 0U) << counts;
    for (const auto& room : rooms) {
        const std::optional<Clock::time_point> resumed = room->firstPressAfter(killedAt);
        ASSERT_TRUE(resumed) << "room " << room->pin() << " pressed nothing after the kill; "
                             << counts;
        std::cout
            << "room " << room->pin() << " on " << primaryOf(room->pin()) << ": a tap pressed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*resumed - killedAt).count()
            << " ms after the kill\n";
    }
    std::cout << counts << "\n";
}

// The primaries that are up, with their node IDs and the first slot of each one's first range,
// from CLUSTER NODES ("ID IP:PORT@BUS FLAGS PRIMARY PING PONG EPOCH LINK RANGE...").
struct PrimaryNode {
    std::string id;
    std::uint16_t port = 0;
    long long firstSlot = -1;
};

std::vector<PrimaryNode> primaryNodes(std::uint16_t askedPort) {
    std::vector<PrimaryNode> nodes;
    const RedisReplyPtr reply = askRedis(askedPort, {"CLUSTER", "NODES"});
    if (!reply || reply->type != REDIS_REPLY_STRING) return nodes;
    std::istringstream lines(std::string(reply->str, reply->len));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id;
        std::string address;
        std::string flags;
        fields >> id >> address >> flags;
        if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) {
            continue;
        }
        PrimaryNode node{
            id, static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))), -1};
        std::string field;
        for (int skip = 0; skip < 5 && fields >> field; ++skip) {
        }
        if (fields >> field) node.firstSlot = std::stoll(field.substr(0, field.find('-')));
        nodes.push_back(node);
    }
    return nodes;
}

// A live room's slot moved to another primary while its taps flow: the relays follow the moved
// slot (ASK while it migrates, MOVED after), and no tap is lost silently or pressed twice.
TEST_F(ClusterRelaysTest, ALiveRoomsSlotMovedByReshardLosesNoTapSilentlyAndDoublesNone) {
    // A room near the start of its primary's slots, so that moving the slots from that start
    // up to its own is quick.
    std::optional<std::pair<std::string, std::string>> moving;
    std::vector<PrimaryNode> nodes = primaryNodes(cluster->ports().front());
    ASSERT_EQ(nodes.size(), 3U);
    const PrimaryNode* from = nullptr;
    long long slotsToMove = 0;
    for (int tries = 0; tries < 400 && !moving; ++tries) {
        auto room = create();
        ASSERT_TRUE(room);
        const long long slot = cluster->slotOf("{" + room->first + "}");
        for (const PrimaryNode& node : nodes) {
            if (node.firstSlot >= 0 && slot >= node.firstSlot && slot < node.firstSlot + 256 &&
                node.port == primaryOf(room->first)) {
                moving = room;
                from = &node;
                slotsToMove = slot - node.firstSlot + 1;
            }
        }
    }
    ASSERT_TRUE(moving) << "no room near the start of a primary's slots";
    const PrimaryNode* to = &nodes[0] == from ? &nodes[1] : &nodes[0];
    rooms.push_back(
        std::make_unique<TappedRoom>(moving->first, moving->second, second->port(), first->port()));
    rooms.front()->start();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::string cli =
        redisServerProgram().substr(0, redisServerProgram().rfind('/') + 1) + "redis-cli";
    std::optional<ChildProcess> reshard = ChildProcess::start(std::vector<std::string>{
        cli, "--cluster", "reshard", "127.0.0.1:" + std::to_string(from->port), "--cluster-from",
        from->id, "--cluster-to", to->id, "--cluster-slots", std::to_string(slotsToMove),
        "--cluster-yes"});
    ASSERT_TRUE(reshard);
    while (reshard->readLine(std::chrono::seconds(60))) {
    }
    ASSERT_EQ(reshard->stop(), 0) << "redis-cli --cluster reshard failed";
    const Clock::time_point movedAt = Clock::now();
    ASSERT_EQ(primaryOf(moving->first), to->port) << "the room's slot moved";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stopTapping();

    const TapCounts counts = countTaps(rooms);
    EXPECT_EQ(counts.doubled, 0U) << counts;
    EXPECT_EQ(counts.toldWrongly, 0U) << counts;
    EXPECT_GT(counts.pressed, 0U) << counts;
    EXPECT_TRUE(rooms.front()->firstPressAfter(movedAt))
        << "taps pressed after the move; " << counts;
    std::cout << counts << "\n";
}

}  // namespace
}  // namespace lecternix::relay::test
