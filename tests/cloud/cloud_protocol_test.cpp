#include "cloud/cloud_protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

constexpr std::string_view kBase = "https://relay.example:8443";

TEST(CloudCreateBody, IsTheThirtyOneByteObject) {
    EXPECT_EQ(kCloudCreateBody.size(), 31u);
    EXPECT_EQ(kCloudCreateBody, "{\"action\":\"create\",\"total\":120}");
}

TEST(CloudRoomReply, TakesRoomAndLinkAsSentOrFallsBackToTheDefaultLink) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::optional<CloudRoom> expected;
    };
    const std::string defaultLink = "https://relay.example:8443/?room=AB12CD";
    const Case cases[] = {
        {"room and pairUrl", R"({"room":"AB12CD","pairUrl":"https://p.example/r/AB12CD"})",
         CloudRoom{"AB12CD", "https://p.example/r/AB12CD"}},
        {"room without pairUrl", R"({"room":"AB12CD"})", CloudRoom{"AB12CD", defaultLink}},
        {"pairUrl empty is kept empty", R"({"room":"AB12CD","pairUrl":""})",
         CloudRoom{"AB12CD", ""}},
        {"pairUrl null", R"({"room":"AB12CD","pairUrl":null})", CloudRoom{"AB12CD", defaultLink}},
        {"pairUrl a number", R"({"room":"AB12CD","pairUrl":7})", CloudRoom{"AB12CD", defaultLink}},
        {"pairUrl an object", R"({"room":"AB12CD","pairUrl":{}})",
         CloudRoom{"AB12CD", defaultLink}},
        {"room kept untrimmed and in its case", R"({"room":" ab c ","extra":[1,2]})",
         CloudRoom{" ab c ", "https://relay.example:8443/?room= ab c "}},
        {"room empty string is accepted", R"({"room":""})",
         CloudRoom{"", "https://relay.example:8443/?room="}},
        {"unicode escapes decoded", R"({"room":"\u00c4BC","pairUrl":"x\/y"})",
         CloudRoom{"\xC3\x84"
                   "BC",
                   "x/y"}},
        {"room a number", R"({"room":123456})", std::nullopt},
        {"room null", R"({"room":null})", std::nullopt},
        {"room missing", R"({"pairUrl":"https://p.example"})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"top-level array", R"([{"room":"AB12CD"}])", std::nullopt},
        {"top-level string", R"("AB12CD")", std::nullopt},
        {"empty body", "", std::nullopt},
        {"not JSON", "<html>502 Bad Gateway</html>", std::nullopt},
        {"truncated JSON", R"({"room":"AB12CD")", std::nullopt},
        {"trailing garbage", R"({"room":"AB12CD"} x)", std::nullopt},
        {"invalid UTF-8 in a string", "{\"room\":\"\xFF\xFE\"}", std::nullopt},
        {"transfer failed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseCloudRoomReply(c.body, kBase), c.expected);
    }
}

TEST(CloudStateReply, ReadsIntegersFlagsAndDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::optional<CloudState> expected;
    };
    const Case cases[] = {
        {"all three", R"({"state":{"seq":7,"slide":3,"blackout":true}})", CloudState{7, 3, true}},
        {"seq as 3.0", R"({"state":{"seq":3.0,"slide":2}})", CloudState{3, 2, false}},
        {"seq as 1e3", R"({"state":{"seq":1e3}})", CloudState{1000, 0, false}},
        {"negative values", R"({"state":{"seq":-4,"slide":-9}})", CloudState{-4, -9, false}},
        {"int64 extremes", R"({"state":{"seq":9223372036854775807,"slide":-9223372036854775808}})",
         CloudState{INT64_MAX, INT64_MIN, false}},
        {"slide missing counts as 0", R"({"state":{"seq":1,"blackout":false}})",
         CloudState{1, 0, false}},
        {"slide fractional counts as 0", R"({"state":{"seq":1,"slide":2.5}})",
         CloudState{1, 0, false}},
        {"slide a string counts as 0", R"({"state":{"seq":1,"slide":"4"}})",
         CloudState{1, 0, false}},
        {"blackout 1", R"({"state":{"seq":1,"blackout":1}})", CloudState{1, 0, true}},
        {"blackout 1.0", R"({"state":{"seq":1,"blackout":1.0}})", CloudState{1, 0, true}},
        {"blackout 0", R"({"state":{"seq":1,"blackout":0}})", CloudState{1, 0, false}},
        {"blackout 2", R"({"state":{"seq":1,"blackout":2}})", CloudState{1, 0, false}},
        {"blackout null", R"({"state":{"seq":1,"blackout":null}})", CloudState{1, 0, false}},
        {"blackout a string", R"({"state":{"seq":1,"blackout":"true"}})", CloudState{1, 0, false}},
        {"other keys ignored", R"({"ok":true,"state":{"seq":2,"phone":"x"},"seq":99})",
         CloudState{2, 0, false}},
        {"seq a string", R"({"state":{"seq":"7"}})", std::nullopt},
        {"seq 2.5", R"({"state":{"seq":2.5}})", std::nullopt},
        {"seq 9.3e18 beyond int64", R"({"state":{"seq":9.3e18}})", std::nullopt},
        {"seq 2^63 as an integer literal", R"({"state":{"seq":9223372036854775808}})",
         std::nullopt},
        {"seq null", R"({"state":{"seq":null}})", std::nullopt},
        {"seq a boolean", R"({"state":{"seq":true}})", std::nullopt},
        {"seq at the top level", R"({"seq":7,"state":{"slide":1}})", std::nullopt},
        {"state missing", R"({"seq":7,"slide":1})", std::nullopt},
        {"state an array", R"({"state":[7,1,true]})", std::nullopt},
        {"top-level array", R"([{"state":{"seq":7}}])", std::nullopt},
        {"empty body", "", std::nullopt},
        {"not JSON", "Service Unavailable", std::nullopt},
        {"transfer failed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseCloudStateReply(c.body), c.expected);
    }
}

TEST(CloudReplies, DeeplyNestedBodiesAreRefusedWithoutCrashing) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parseCloudStateReply(deep), std::nullopt);
    const std::string deepState = R"({"state":{"seq":1,"slide":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}}";
    EXPECT_EQ(parseCloudStateReply(deepState), (CloudState{1, 0, false}));
    EXPECT_EQ(parseCloudRoomReply(deep, kBase), std::nullopt);
}

TEST(CloudUrls, JoinBaseAndPinAsTheyStand) {
    EXPECT_EQ(cloudCreateUrl(kBase), "https://relay.example:8443/api/room");
    EXPECT_EQ(cloudPollUrl(kBase, "AB12CD"), "https://relay.example:8443/api/room?room=AB12CD");
    EXPECT_EQ(defaultCloudPairUrl(kBase, "AB12CD"), "https://relay.example:8443/?room=AB12CD");
    EXPECT_EQ(defaultCloudPairUrl(kBase, "AB CD1"), "https://relay.example:8443/?room=AB CD1");
}

TEST(CloudUrls, ThePinIsPercentEncodedAsAQueryValue) {
    const struct {
        std::string pin;
        const char* query;
    } cases[] = {
        {"AB12CD", "AB12CD"},
        {"A-B_C.~", "A-B_C.~"},
        {"ab12cd", "ab12cd"},
        {"A#BCDE", "A%23BCDE"},
        {"AB&K=1", "AB%26K%3D1"},
        {"AB CD1", "AB%20CD1"},
        {"AB\"CD1", "AB%22CD1"},
        {"ABC<D>", "ABC%3CD%3E"},
        {"AB%20C", "AB%2520C"},
        {"AB+C/?", "AB%2BC%2F%3F"},
        {"\u00C4BCDEF", "%C3%84BCDEF"},
        {"\U0001F642ABCDE", "%F0%9F%99%82ABCDE"},
        {std::string("AB\0CD1", 6), "AB%00CD1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(cloudPollUrl(kBase, c.pin),
                  std::string("https://relay.example:8443/api/room?room=") + c.query);
    }
    EXPECT_EQ(cloudPollUrl("not a base", "AB12CD"), std::nullopt);
    EXPECT_EQ(cloudCreateUrl("not a base"), std::nullopt);
}

TEST(CloudServerBase, AcceptsHttpsOriginsAndHttpOnlyOnLoopback) {
    for (const char* base :
         {"https://relay.example", "https://relay.example:8443", "HTTPS://Relay.Example",
          "https://192.0.2.7", "https://[2001:db8::1]:443", "http://127.0.0.1:8080",
          "http://127.3.4.5", "http://[::1]:9000", "http://localhost:3000", "http://LOCALHOST"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(cloudServerBaseError(base), std::nullopt);
    }
}

TEST(CloudServerBase, RefusesOtherFormsWithAReason) {
    struct Case {
        const char* base;
        const char* reason;
    };
    const Case cases[] = {
        {"https://relay.example/", "remove the trailing slash"},
        {"https://relay.example/api", "must not have a path"},
        {"https://relay.example?x=1", "query or fragment"},
        {"https://relay.example#top", "query or fragment"},
        {"https://user:pw@relay.example", "user names and passwords"},
        {"http://relay.example", "http is accepted only for"},
        {"http://192.168.1.20:8080", "http is accepted only for"},
        {"http://[::2]", "http is accepted only for"},
        {"http://localhost.evil.example", "http is accepted only for"},
        {"ftp://relay.example", "scheme must be https"},
        {"https://relay.example:0", "port must be"},
        {"https://relay.example:70000", "port must be"},
        {"https://", "names no host"},
        {"relay.example", "not a URL"},
        {"https://relay example", "not a URL"},
        {"", "not a URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        const std::optional<std::string> error = cloudServerBaseError(c.base);
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(std::string("\"") + c.base + "\""), std::string::npos) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
}

}  // namespace
}  // namespace lecternix
