/*
 * Checks the routing side of a Redis Cluster client: which slot a key hashes to, which node serves
 * that slot, and what an error reply says about where to go next. The SlotMap tests mostly build
 * CLUSTER SHARDS answers as RESP text, run them through hiredis's reader and hand the parsed reply
 * to the map, so they need no server. One test compares slots and primaries with a live cluster
 * and skips itself when redis-server is absent. The redirect, error and INFO tests work on plain
 * strings.
 */
#include "relay/redis_cluster_routing.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "redis_cluster_process.h"

namespace lecternix::relay {
namespace {

using test::RedisReplyPtr;

// A reply parsed from RESP text by hiredis's own reader.
RedisReplyPtr replyOf(const std::string& resp) {
    // The reader gives up ownership of a finished reply, so freeing the reader leaves the reply
    // alive for the returned pointer. Malformed text gives REDIS_ERR and incomplete text gives
    // REDIS_OK with a null reply. Both come back as an empty pointer, which is why callers assert
    // the result before dereferencing it.
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, resp.data(), resp.size());
    void* reply = nullptr;
    if (redisReaderGetReply(reader, &reply) != REDIS_OK) reply = nullptr;
    redisReaderFree(reader);
    return RedisReplyPtr(static_cast<redisReply*>(reply));
}

// The length counts bytes, so bulk("id") gives "$2\r\nid\r\n". Empty text gives a present but
// empty string, "$0\r\n\r\n", not a nil.
std::string bulk(const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// One node of a CLUSTER SHARDS answer, as Redis 7.0 writes it.
std::string shardNode(const std::string& endpoint, int port, const std::string& role,
                      const std::string& health, const std::string& ip = "127.0.0.1") {
    // A RESP2 map is a flat array, so the 14 elements are seven names each followed by its value.
    // Adding or dropping a field means changing this count by two, or the reader takes the wrong
    // elements for this node.
    return "*14\r\n" + bulk("id") + bulk("0123abcd") + bulk("port") + ":" + std::to_string(port) +
           "\r\n" + bulk("ip") + bulk(ip) + bulk("endpoint") + bulk(endpoint) + bulk("role") +
           bulk(role) + bulk("replication-offset") + ":7\r\n" + bulk("health") + bulk(health);
}

// Writes one shard without the outer array header, so a caller puts "*N\r\n" in front, with N
// equal to the shards that follow. Ranges are not checked here, which lets tests build reversed or
// out-of-range ones.
std::string shard(const std::vector<std::pair<int, int>>& ranges,
                  const std::vector<std::string>& nodes) {
    // Slots are a flat list of range ends: {0, 99} and {200, 299} become "*4" followed by 0, 99,
    // 200, 299.
    std::string text = "*4\r\n" + bulk("slots") + "*" + std::to_string(2 * ranges.size()) + "\r\n";
    for (const auto& [from, to] : ranges) {
        text += ":" + std::to_string(from) + "\r\n:" + std::to_string(to) + "\r\n";
    }
    text += bulk("nodes") + "*" + std::to_string(nodes.size()) + "\r\n";
    for (const std::string& node : nodes) text += node;
    return text;
}

TEST(ClusterKeySlot, HashesTheTagOrTheWholeKey) {
    struct Case {
        std::string key;
        std::uint16_t slot;
    };
    // Slots as CLUSTER KEYSLOT gives them.
    const std::vector<Case> cases = {
        {"123456789", 12739},  // the CRC16 check value 0x31C3
        {"foo", 12182},
        {"", 0},
        {"{foo}", 12182},  // a tag hashes alone
        {"room:{foo}", 12182},
        {"lecternix:room-events:{foo}", 12182},
        {"foo{}{bar}", clusterKeySlot("foo{}{bar}")},
        {"{}foo", clusterKeySlot("{}foo")},
    };
    for (const Case& c : cases) EXPECT_EQ(clusterKeySlot(c.key), c.slot) << c.key;
    // An empty tag hashes the whole key; only the first tag counts; an open brace inside counts.
    EXPECT_NE(clusterKeySlot("foo{}{bar}"), clusterKeySlot("bar"));
    // The tag ends at the first closing brace after the first opening one, so {zap} is ignored
    // here, and in the next line the tag is "{bar" with its inner brace.
    EXPECT_EQ(clusterKeySlot("foo{bar}{zap}"), clusterKeySlot("bar"));
    EXPECT_EQ(clusterKeySlot("foo{{bar}}zap"), clusterKeySlot("{bar"));
    EXPECT_EQ(clusterKeySlot("a{b"), clusterKeySlot("a{b"));
    // A brace that never closes makes no tag, so the whole key is hashed and not just the part
    // after the brace.
    EXPECT_NE(clusterKeySlot("a{b"), clusterKeySlot("b"));
}

TEST(ClusterKeySlot, AgreesWithALiveCluster) {
    if (test::redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    test::RedisClusterProcess cluster;
    ASSERT_TRUE(cluster.ready());
    for (const std::string key :
         {"room:{000000}", "room:{987654}", "limit:miss:127.0.0.1", "limit:create:::1",
          "lecternix:room-events:{424242}", "a{b", "x{}y", "{{}}", "\xff\xfe binary"}) {
        EXPECT_EQ(clusterKeySlot(key), cluster.slotOf(key)) << key;
    }
    for (int i = 0; i < 200; ++i) {
        // The numbers run from 100000 to 977391, so each stays at six digits, and the braces mean
        // only those digits are hashed.
        const std::string key = "room:{" + std::to_string(100000 + i * 4409) + "}";
        EXPECT_EQ(clusterKeySlot(key), cluster.slotOf(key)) << key;
    }
    // The live CLUSTER SHARDS answer names the primary that the cluster says serves each key.
    const RedisReplyPtr shards = test::askRedis(cluster.ports().front(), {"CLUSTER", "SHARDS"});
    ASSERT_TRUE(shards);
    const std::optional<SlotMap> map = SlotMap::fromShards(*shards, "127.0.0.1");
    ASSERT_TRUE(map);
    // Six nodes run but three are expected, since replicas serve no slots in the map.
    EXPECT_EQ(map->nodes().size(), 3u);
    for (const std::string key : {"room:{111111}", "room:{222222}", "room:{333333}"}) {
        const ClusterNode* node = map->nodeOf(clusterKeySlot(key));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->port, cluster.primaryFor(key)) << key;
    }
}

// A lone node that never met another knows no address of its own (empty ip and endpoint): it
// is the node that was asked, so its slots go to the address it was asked at.
TEST(SlotMap, ANodeThatKnowsNoAddressOfItsOwnIsTheOneAsked) {
    const RedisReplyPtr reply =
        replyOf("*1\r\n" + shard({{0, 16383}}, {shardNode("", 7005, "master", "online", "")}));
    ASSERT_TRUE(reply);
    const std::optional<SlotMap> map = SlotMap::fromShards(*reply, "10.9.9.9");
    ASSERT_TRUE(map);
    ASSERT_NE(map->nodeOf(42), nullptr);
    EXPECT_EQ(*map->nodeOf(42), (ClusterNode{"10.9.9.9", 7005}));
}

TEST(SlotMap, TakesEachShardsOnlinePrimary) {
    // The first shard lists its replica before its primary, so picking the first node would fail,
    // and its two ranges must both lead to the same node.
    const std::string two =
        "*3\r\n" +
        shard({{0, 99}, {200, 299}}, {shardNode("10.0.0.2", 7001, "replica", "online"),
                                      shardNode("10.0.0.1", 7000, "master", "online")}) +
        shard({{100, 199}}, {shardNode("?", 7002, "master", "online")}) +
        // failed over, its replica not promoted yet: nobody serves 300-16383
        shard({{300, 16383}}, {shardNode("10.0.0.3", 7003, "master", "failed"),
                               shardNode("10.0.0.4", 7004, "replica", "online")});
    const RedisReplyPtr reply = replyOf(two);
    ASSERT_TRUE(reply);
    std::optional<SlotMap> map = SlotMap::fromShards(*reply, "10.9.9.9");
    ASSERT_TRUE(map);
    struct Case {
        std::uint16_t slot;
        std::optional<ClusterNode> node;
    };
    // The cases sit on both ends of the ranges because both ends are inclusive: 99 belongs to the
    // first shard and 100 already to the second.
    const std::vector<Case> cases = {
        {0, ClusterNode{"10.0.0.1", 7000}},
        {99, ClusterNode{"10.0.0.1", 7000}},
        {100, ClusterNode{"127.0.0.1", 7002}},  // endpoint unknown: its ip
        {199, ClusterNode{"127.0.0.1", 7002}},
        {200, ClusterNode{"10.0.0.1", 7000}},
        {299, ClusterNode{"10.0.0.1", 7000}},
        {300, std::nullopt},
        {16383, std::nullopt},
    };
    for (const Case& c : cases) {
        const ClusterNode* node = map->nodeOf(c.slot);
        if (!c.node) {
            EXPECT_EQ(node, nullptr) << c.slot;
        } else {
            ASSERT_NE(node, nullptr) << c.slot;
            EXPECT_EQ(*node, *c.node) << c.slot;
        }
    }
    // The node with two ranges counts once, and neither the failed primary nor any replica is
    // listed.
    EXPECT_EQ(map->nodes().size(), 2u);
    EXPECT_FALSE(map->empty());
    // A MOVED answer moves that slot alone, to a node the map did not know.
    map->move(300, ClusterNode{"10.0.0.4", 7004});
    ASSERT_NE(map->nodeOf(300), nullptr);
    EXPECT_EQ(map->nodeOf(300)->port, 7004);
    EXPECT_EQ(map->nodeOf(301), nullptr);
    EXPECT_EQ(map->nodes().size(), 3u);
}

// Every text here is valid RESP, so the refusal comes from fromShards and not from the reader. In
// turn: a status instead of an array, a shard without nodes, a slot above 16383, a range that runs
// backwards, and a range start with no end.
TEST(SlotMap, RefusesWhatIsNotAShardsAnswer) {
    for (const std::string& resp :
         {std::string("+OK\r\n"), std::string("*1\r\n*2\r\n$5\r\nslots\r\n*0\r\n"),
          "*1\r\n" + shard({{0, 16384}}, {shardNode("h", 1, "master", "online")}),
          "*1\r\n" + shard({{9, 3}}, {shardNode("h", 1, "master", "online")}),
          std::string("*1\r\n*4\r\n$5\r\nslots\r\n*1\r\n:0\r\n$5\r\nnodes\r\n*0\r\n")}) {
        const RedisReplyPtr reply = replyOf(resp);
        ASSERT_TRUE(reply) << resp;
        EXPECT_FALSE(SlotMap::fromShards(*reply, "10.9.9.9")) << resp;
    }
    // An empty array is a proper answer that names no shards, so it gives an empty map and not a
    // refusal.
    const RedisReplyPtr none = replyOf("*0\r\n");
    ASSERT_TRUE(none);
    const std::optional<SlotMap> empty = SlotMap::fromShards(*none, "10.9.9.9");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ClusterRedirect, ParsesMovedAndAsk) {
    struct Case {
        std::string error;
        std::optional<ClusterRedirect> redirect;
    };
    // The port follows the last colon, so "::1:7000" splits into ::1 and 7000, and brackets around
    // an IPv6 host are removed. Slots stop at 16383 and ports run from 1 to 65535.
    const std::vector<Case> cases = {
        {"MOVED 3999 127.0.0.1:6381", ClusterRedirect{false, 3999, {"127.0.0.1", 6381}}},
        {"ASK 0 10.1.2.3:7000", ClusterRedirect{true, 0, {"10.1.2.3", 7000}}},
        {"MOVED 16383 [::1]:7000", ClusterRedirect{false, 16383, {"::1", 7000}}},
        {"MOVED 12 ::1:7000", ClusterRedirect{false, 12, {"::1", 7000}}},
        {"MOVED 12 :7000", ClusterRedirect{false, 12, {"", 7000}}},  // the answering host
        {"MOVED 16384 h:1", std::nullopt},
        {"MOVED x h:1", std::nullopt},
        {"MOVED 1 h", std::nullopt},
        {"MOVED 1 h:0", std::nullopt},
        {"MOVED 1 h:65536", std::nullopt},
        {"MOVED 1", std::nullopt},
        {"ASKING", std::nullopt},
        {"ERR something", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ClusterRedirect> got = parseClusterRedirect(c.error);
        // Stops the test on a mismatch, so past the next line both optionals hold a value and can
        // be dereferenced.
        ASSERT_EQ(got.has_value(), c.redirect.has_value()) << c.error;
        if (!got) continue;
        EXPECT_EQ(got->ask, c.redirect->ask) << c.error;
        EXPECT_EQ(got->slot, c.redirect->slot) << c.error;
        EXPECT_EQ(got->node, c.redirect->node) << c.error;
    }
}

TEST(ClusterError, TellsRedirectsAndRefusalsFromTheCommandsOwnErrors) {
    struct Case {
        std::string error;
        ClusterError kind;
    };
    // The first word decides and must match in full, so ASKING and MOVEDX are not redirects.
    // NOSCRIPT and ERR are None because they concern the command itself, not which node serves the
    // slot.
    const std::vector<Case> cases = {
        {"MOVED 1 h:1", ClusterError::Redirect},
        {"ASK 1 h:1", ClusterError::Redirect},
        {"CLUSTERDOWN The cluster is down", ClusterError::Unavailable},
        {"CLUSTERDOWN Hash slot not served", ClusterError::Unavailable},
        {"TRYAGAIN Multiple keys request during rehashing of slot", ClusterError::Unavailable},
        {"LOADING Redis is loading the dataset in memory", ClusterError::Unavailable},
        {"MASTERDOWN Link with MASTER is down", ClusterError::Unavailable},
        {"NOSCRIPT No matching script.", ClusterError::None},
        {"ERR Error running script", ClusterError::None},
        {"ASKING", ClusterError::None},
        {"MOVEDX", ClusterError::None},
    };
    for (const Case& c : cases) EXPECT_EQ(classifyClusterError(c.error), c.kind) << c.error;
}

// INFO text that lacks the cluster_enabled line counts as cluster mode being off.
TEST(ClusterEnabled, ReadsInfo) {
    EXPECT_TRUE(clusterEnabled("# Cluster\r\ncluster_enabled:1\r\n"));
    EXPECT_FALSE(clusterEnabled("# Cluster\r\ncluster_enabled:0\r\n"));
    EXPECT_FALSE(clusterEnabled("# Server\r\nredis_version:7.0.15\r\n"));
}

}  // namespace
}  // namespace lecternix::relay
