#include <gtest/gtest.h>

#include "redis_cluster_process.h"

namespace lecternix::relay::test {
namespace {

// The harness itself: six nodes in three shards, and a primary's loss taken over by its replica.
TEST(RedisClusterProcess, MakesThreeShardsAndPromotesAReplicaOfAKilledPrimary) {
    if (redisServerProgram().empty()) GTEST_SKIP() << "redis-server is not installed";
    RedisClusterProcess cluster;
    ASSERT_TRUE(cluster.ready());
    EXPECT_EQ(cluster.primaries().size(), 3u);
    const std::uint16_t primary = cluster.primaryFor("room:{123456}");
    ASSERT_NE(primary, 0);
    ASSERT_TRUE(cluster.kill(primary));
    const std::uint16_t promoted =
        cluster.waitForPromotion("room:{123456}", primary, std::chrono::seconds(15));
    EXPECT_NE(promoted, 0);
    EXPECT_NE(promoted, primary);
    EXPECT_EQ(cluster.primaries().size(), 3u);
}

}  // namespace
}  // namespace lecternix::relay::test
