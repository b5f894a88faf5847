#include "relay/room_rules.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "relay/client_address.h"

namespace lecternix::relay {
namespace {

TEST(RoomRules, ActionsMoveWithinTheRoomAndAlwaysBumpSeq) {
    struct Case {
        RoomState before;
        std::int64_t total;
        RoomAction action;
        RoomState after;
    };
    const Case cases[] = {
        {{0, 1, false}, 120, RoomAction::Next, {1, 2, false}},
        {{4, 2, false}, 120, RoomAction::Prev, {5, 1, false}},
        {{5, 1, false}, 120, RoomAction::Prev, {6, 1, false}},      // already first
        {{7, 120, false}, 120, RoomAction::Next, {8, 120, false}},  // already last
        {{0, 1, false}, 1, RoomAction::Next, {1, 1, false}},        // one-slide room
        {{2, 9, false}, 120, RoomAction::Blackout, {3, 9, true}},
        {{3, 9, true}, 120, RoomAction::Blackout, {4, 9, false}},
        {{0, 500, false}, 120, RoomAction::Prev, {1, 119, false}},  // out of range: clamped first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slide " << c.before.slide << " of " << c.total);
        EXPECT_EQ(applyRoomAction(c.before, c.total, c.action), c.after);
    }
}

TEST(RoomRules, ActionNamesAreExact) {
    EXPECT_EQ(parseRoomAction("next"), RoomAction::Next);
    EXPECT_EQ(parseRoomAction("prev"), RoomAction::Prev);
    EXPECT_EQ(parseRoomAction("blackout"), RoomAction::Blackout);
    for (const char* text : {"Next", "esc", "create", "", "next "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseRoomAction(text));
    }
}

TEST(RoomRules, DrawnPinsAreSixCharactersOfTheAlphabetAndVary) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 2000; ++i) {
        const std::optional<std::string> pin = drawRoomPin();
        ASSERT_TRUE(pin);
        ASSERT_TRUE(isRoomPin(*pin)) << *pin;
        seen.insert(*pin);
        characters.insert(pin->begin(), pin->end());
    }
    EXPECT_GT(seen.size(), 1990U);
    EXPECT_EQ(characters.size(), kRoomPinAlphabet.size());  // every character turns up
}

TEST(RoomRules, PinShape) {
    for (const char* good : {"AB12CD", "000000", "ZZZZZZ"}) EXPECT_TRUE(isRoomPin(good)) << good;
    for (const char* bad : {"ab12cd", "AB12C", "AB12CDE", "AB 2CD", "AB12C\xC3", ""}) {
        EXPECT_FALSE(isRoomPin(bad)) << bad;
    }
}

TEST(RoomRules, KeysAre22Base64UrlCharactersAndVary) {
    const std::optional<std::string> a = drawRoomKey();
    const std::optional<std::string> b = drawRoomKey();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kRoomKeyLength);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
}

TEST(RoomRules, Base64UrlMatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeBase64Url(bytes), text);
    }
}

TEST(RoomRules, KeyComparison) {
    EXPECT_TRUE(sameRoomKey("abc", "abc"));
    EXPECT_FALSE(sameRoomKey("abc", "abd"));
    EXPECT_FALSE(sameRoomKey("abc", "abcd"));
    EXPECT_FALSE(sameRoomKey("", "a"));
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    const std::vector<AddressRange> trusted = {*AddressRange::parse("127.0.0.1/32"),
                                               *AddressRange::parse("10.0.0.0/8"),
                                               *AddressRange::parse("fd00::/8")};
    struct Case {
        const char* peer;
        std::optional<std::string_view> header;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.5", "198.51.100.1", "203.0.113.5"},           // untrusted peer: header ignored
        {"127.0.0.1", std::nullopt, "127.0.0.1"},                 // proxy without header
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},            // one proxy
        {"127.0.0.1", "6.6.6.6, 198.51.100.1", "198.51.100.1"},   // a forged left part is skipped
        {"127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"},  // two proxies
        {"127.0.0.1", "garbage", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.1, garbage", "127.0.0.1"},
        {"fd00::1", "2001:db8::7", "2001:db8::7"},
        {"::ffff:10.0.0.9", "198.51.100.2", "198.51.100.2"},  // mapped IPv4 peer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(clientAddressOf(c.peer, c.header, trusted), c.client);
    }
    EXPECT_EQ(clientAddressOf("127.0.0.1", "198.51.100.1", {}), "127.0.0.1");
}

TEST(ClientAddress, RangesParseAndMatch) {
    EXPECT_TRUE(AddressRange::parse("192.168.0.0/16")->contains("192.168.44.1"));
    EXPECT_FALSE(AddressRange::parse("192.168.0.0/16")->contains("192.169.0.1"));
    EXPECT_TRUE(AddressRange::parse("0.0.0.0/0")->contains("8.8.8.8"));
    EXPECT_FALSE(AddressRange::parse("0.0.0.0/0")->contains("::1"));
    EXPECT_TRUE(AddressRange::parse("::1")->contains("::1"));
    EXPECT_FALSE(AddressRange::parse("::1")->contains("::2"));
    for (const char* bad :
         {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "host.example"}) {
        EXPECT_FALSE(AddressRange::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace lecternix::relay
