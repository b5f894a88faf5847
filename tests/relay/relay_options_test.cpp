/*
 * Feeds argument lists to parseRelayCommandLine and looks at the variant it returns: RelayOptions
 * when the relay can start with them, RelayExit when the program should end with a code and some
 * text. No relay is started and the tests share no state, so they can run in any order. Where a
 * test asserts the held alternative first, it does so because std::get throws on the wrong one and
 * the message would then say little. Accepted values and refused ones sit in separate tests, and
 * together they mark the limits of each range.
 */
#include "relay/relay_options.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix::relay {
namespace {

TEST(RelayOptions, DefaultsAreOneLocalMemoryInstance) {
    const auto parsed = parseRelayCommandLine({});
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
    const auto& options = std::get<RelayOptions>(parsed);
    EXPECT_EQ(options.listenHost, "127.0.0.1");
    EXPECT_EQ(options.listenPort, 8800);
    EXPECT_TRUE(options.publicOrigin.empty());
    EXPECT_TRUE(std::holds_alternative<MemoryStoreChoice>(options.store));
    EXPECT_EQ(listenOrigin(options.listenHost, options.listenPort), "http://127.0.0.1:8800");
    // An IPv6 host is stored bare and gets its brackets back in a URL, where its own colons would
    // otherwise run into the one before the port.
    EXPECT_EQ(listenOrigin("::1", 8800), "http://[::1]:8800");
}

TEST(RelayOptions, ValuesAreRead) {
    const auto parsed = parseRelayCommandLine(
        {"--listen", "[::1]:0", "--public-origin", "https://relay.example.org", "--trusted-proxy",
         "127.0.0.1/32", "--store", "redis://127.0.0.1:6390", "--threads", "4", "--room-idle", "5",
         "--room-lifetime", "60"});
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
    const auto& options = std::get<RelayOptions>(parsed);
    EXPECT_EQ(options.listenHost, "::1");
    EXPECT_EQ(options.listenPort, 0);
    EXPECT_EQ(options.publicOrigin, "https://relay.example.org");
    ASSERT_EQ(options.trustedProxies.size(), 1U);
    EXPECT_TRUE(options.trustedProxies[0].contains("127.0.0.1"));
    // get_if gives null for another alternative, so a store read as the memory one fails the
    // assertion below instead of throwing.
    const auto* redis = std::get_if<RedisAddress>(&options.store);
    ASSERT_TRUE(redis);
    EXPECT_EQ(redis->host, "127.0.0.1");
    EXPECT_EQ(redis->port, 6390);
    EXPECT_EQ(options.threads, 4U);
    EXPECT_EQ(options.limits.roomIdle.count(), 5);
    EXPECT_EQ(options.limits.roomLifetime.count(), 60);
}

// A cluster's nodes to start from, in the order given; one address is one server as before.
TEST(RelayOptions, TheStoreNamesOneRedisOrSeveralClusterNodes) {
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::uint16_t>> nodes;
    };
    const std::vector<Case> cases = {
        {"redis://127.0.0.1:6390", {{"127.0.0.1", 6390}}},
        {"redis://10.0.0.1:7000,10.0.0.2:7001,redis.example:7002",
         {{"10.0.0.1", 7000}, {"10.0.0.2", 7001}, {"redis.example", 7002}}},
        {"redis://[::1]:7000,127.0.0.1:7001", {{"::1", 7000}, {"127.0.0.1", 7001}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = parseRelayCommandLine({"--store", c.url});
        ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
        const auto* redis = std::get_if<RedisAddress>(&std::get<RelayOptions>(parsed).store);
        ASSERT_TRUE(redis);
        EXPECT_EQ(redis->all(), c.nodes);
        EXPECT_EQ(redis->host, c.nodes.front().first);
        EXPECT_EQ(redis->port, c.nodes.front().second);
    }
}

TEST(RelayOptions, CapsAreReadAndThePublicOriginIsNormalised) {
    const auto parsed =
        parseRelayCommandLine({"--public-origin", "HTTPS://Relay.Example.org:443", "--max-rooms",
                               "500", "--max-rooms-per-address", "3",
                               "--max-connections-per-address", "8", "--max-memory", "512M"});
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
    const auto& options = std::get<RelayOptions>(parsed);
    // Scheme and host are lowercased and :443 is dropped as the default port of https, so the
    // result can be compared as text with the Origin a browser sends.
    EXPECT_EQ(options.publicOrigin, "https://relay.example.org");
    EXPECT_EQ(options.limits.maxRooms, 500);
    EXPECT_EQ(options.limits.liveRoomsPerAddress, 3);
    EXPECT_EQ(options.maxConnectionsPerAddress, 8U);
    EXPECT_EQ(options.maxMemoryBytes, 512ULL << 20);
    // A bare number is bytes and the suffixes are powers of 1024: 2048K is 2048 * 1024 = 2097152,
    // the same as 2 << 20. The first entry is exactly 1M, the lower limit, so a bound that shut
    // out 1M itself would fail here.
    for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"1048576", 1ULL << 20}, {"2048K", 2ULL << 20}, {"2G", 2ULL << 30}}) {
        SCOPED_TRACE(text);
        const auto sized = parseRelayCommandLine({"--max-memory", text});
        ASSERT_TRUE(std::holds_alternative<RelayOptions>(sized));
        EXPECT_EQ(std::get<RelayOptions>(sized).maxMemoryBytes, bytes);
    }
    // Half of 512 MiB is 256 MiB, and 256 MiB / 32 KiB = 8192.
    EXPECT_EQ(roomsWithinMemory(512ULL << 20), 8192) << "half of it, 32 KiB a room";
    // Port 80 is left out as the default of http, in the form in which browsers write an origin.
    EXPECT_EQ(listenOrigin("127.0.0.1", 80), "http://127.0.0.1");
}

TEST(RelayOptions, TheCommandDeadlineIsDecimalSecondsAndTheKeySecretAFile) {
    // Up to three decimals are kept exactly: 4.125 becomes 4125 ms, and a fourth digit is refused
    // in the mistakes below. 0.1 and 60 are accepted while 0.05 and 61 are not, so these two
    // entries guard the ends of the range.
    const std::pair<const char*, std::chrono::milliseconds> deadlines[] = {
        {"3", std::chrono::milliseconds(3000)},    {"2.5", std::chrono::milliseconds(2500)},
        {"0.1", std::chrono::milliseconds(100)},   {"60", std::chrono::milliseconds(60'000)},
        {"1.25", std::chrono::milliseconds(1250)}, {"4.125", std::chrono::milliseconds(4125)},
    };
    for (const auto& [text, deadline] : deadlines) {
        SCOPED_TRACE(text);
        const auto parsed = parseRelayCommandLine({"--command-deadline", text});
        ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
        EXPECT_EQ(std::get<RelayOptions>(parsed).limits.commandDeadline, deadline);
    }
    // The value is taken out of a temporary variant, so it has to be stored as an object of its
    // own; a plain reference into the variant would dangle after this statement.
    const auto defaults = std::get<RelayOptions>(parseRelayCommandLine({}));
    EXPECT_EQ(defaults.limits.commandDeadline, std::chrono::milliseconds(3000));
    // An empty path is what leaving the option out gives. Passing an empty path explicitly is a
    // mistake, listed in the next test.
    EXPECT_EQ(defaults.keySecretFile, "");
    const auto withFile = parseRelayCommandLine({"--key-secret-file", "/var/lib/relay/secret"});
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(withFile));
    EXPECT_EQ(std::get<RelayOptions>(withFile).keySecretFile, "/var/lib/relay/secret");
}

TEST(RelayOptions, MistakesExitWithUsage) {
    // Each entry is one whole command line. Several sit just past a limit: 65536 is one more than
    // a 16-bit port holds, and /40 is longer than the 32 bits of an IPv4 address. 2048G is well
    // formed but too large. Put a new mistake in a line that is otherwise valid, or it may be
    // refused for another reason than the one meant.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "localhost:8800"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "::1:8800"},
        {"--public-origin", "https://r.example/"},
        {"--public-origin", "http://r.example"},
        {"--trusted-proxy", "10.0.0.0/40"},
        {"--store", "redis://"},
        {"--store", "redis://h:0"},
        {"--store", "disk"},
        {"--store", "redis://h:1,"},
        {"--store", "redis://,h:1"},
        {"--store", "redis://h:1,,h:2"},
        {"--store", "redis://h:1,h"},
        {"--store", "redis://h:1,h:0"},
        {"--store", "redis://h:1;h:2"},
        {"--threads", "0"},
        {"--room-idle", "-1"},
        {"--listen"},
        {"--bogus", "1"},
        {"extra"},
        {"--redis-connections", "2"},  // gone: the store has one connection per I/O thread
        {"--max-rooms", "0"},
        {"--max-rooms-per-address", "x"},
        {"--max-connections-per-address", "0"},
        {"--max-memory", "1000"},  // below 1M
        {"--max-memory", "5T"},
        {"--max-memory", "M"},
        {"--max-memory", "2048G"},
        {"--store", "redis://127.0.0.1:6379", "--max-rooms", "10"},  // the memory store's cap
        {"--command-deadline", "0"},
        {"--command-deadline", "0.05"},
        {"--command-deadline", "61"},
        {"--command-deadline", "-3"},
        {"--command-deadline", "+3"},
        {"--command-deadline", "3."},
        {"--command-deadline", ".5"},
        {"--command-deadline", "1.2345"},
        {"--command-deadline", "1.-5"},
        {"--command-deadline", "3s"},
        {"--key-secret-file", ""},
    };
    for (const auto& arguments : cases) {
        // The trace shows at most the first two arguments, and the size check is needed for lines
        // with a single one, such as {"extra"}.
        SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
        const auto parsed = parseRelayCommandLine(arguments);
        ASSERT_TRUE(std::holds_alternative<RelayExit>(parsed));
        const auto& exit = std::get<RelayExit>(parsed);
        // Mistakes give code 2 with the usage text in error; --help gives code 0 with its text in
        // out.
        EXPECT_EQ(exit.code, 2);
        EXPECT_NE(exit.error.find("Usage: lecternix-relay"), std::string::npos);
    }
}

TEST(RelayOptions, HelpSaysTheMemoryStoreIsForOneInstance) {
    const auto parsed = parseRelayCommandLine({"--help"});
    ASSERT_TRUE(std::holds_alternative<RelayExit>(parsed));
    EXPECT_EQ(std::get<RelayExit>(parsed).code, 0);
    EXPECT_NE(std::get<RelayExit>(parsed).out.find("for one instance"), std::string::npos);
}

}  // namespace
}  // namespace lecternix::relay
