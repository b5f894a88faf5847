/*
 * GoogleTest cases that pin the exact text a client exchanges with a cloud relay: request bodies,
 * request URLs, JSON replies and the server base address. Most tests are tables whose rows hold an
 * input and the expected result; a loop feeds them to the function under test, with the row's name
 * or input as trace. Replies enter the parsers as optional strings and come out as optional
 * values, where nullopt stands for a reply that can't be used. The tests call the functions
 * directly, open no connection and share nothing but a constant base address.
 */
#include "cloud/cloud_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lecternix {
namespace {

// Written without a trailing slash because the URL functions append "/api/room" or "/?room="
// directly. The expected URLs below spell this address out in full, so a change here has to be
// repeated in them.
constexpr std::string_view kBase = "https://relay.example:8443";

TEST(CloudCreateBody, IsTheThirtyOneByteObject) {
    // The count leaves no room for whitespace: a single space after a colon would make it 32.
    EXPECT_EQ(kCloudCreateBody.size(), 31u);
    EXPECT_EQ(kCloudCreateBody, "{\"action\":\"create\",\"total\":120}");
}

// Only room decides whether a reply is accepted: it must be a string, though an empty one will do.
// The other two fields degrade instead, a key of the wrong type to "" and a pairUrl of the wrong
// type to the default link.
TEST(CloudRoomReply, TakesRoomAndLinkAsSentOrFallsBackToTheDefaultLink) {
    struct Case {
        const char* name;
        // nullopt means the transfer brought no body at all, which is kept distinct from a body
        // that arrived empty; both must be refused.
        std::optional<std::string> body;
        std::optional<CloudRoom> expected;
    };
    // What defaultCloudPairUrl builds for this base and room. The fallback depends on the type of
    // pairUrl, not on its content, so the row with pairUrl "" expects "" and not this link.
    const std::string defaultLink = "https://relay.example:8443/?room=AB12CD";
    // In the unicode row the literal is split after \x84 because a hex escape takes in every hex
    // digit that follows, and B and C are hex digits.
    const Case cases[] = {
        {"room and pairUrl", R"({"room":"AB12CD","pairUrl":"https://p.example/r/AB12CD"})",
         CloudRoom{"AB12CD", "https://p.example/r/AB12CD", ""}},
        {"room without pairUrl", R"({"room":"AB12CD"})", CloudRoom{"AB12CD", defaultLink, ""}},
        {"key kept as sent", R"({"room":"AB12CD","pairUrl":"u#k=Zz-9","key":"Zz-9"})",
         CloudRoom{"AB12CD", "u#k=Zz-9", "Zz-9"}},
        {"key not a string", R"({"room":"AB12CD","key":5})", CloudRoom{"AB12CD", defaultLink, ""}},
        {"pairUrl empty is kept empty", R"({"room":"AB12CD","pairUrl":""})",
         CloudRoom{"AB12CD", "", ""}},
        {"pairUrl null", R"({"room":"AB12CD","pairUrl":null})",
         CloudRoom{"AB12CD", defaultLink, ""}},
        {"pairUrl a number", R"({"room":"AB12CD","pairUrl":7})",
         CloudRoom{"AB12CD", defaultLink, ""}},
        {"pairUrl an object", R"({"room":"AB12CD","pairUrl":{}})",
         CloudRoom{"AB12CD", defaultLink, ""}},
        {"room kept untrimmed and in its case", R"({"room":" ab c ","extra":[1,2]})",
         CloudRoom{" ab c ", "https://relay.example:8443/?room= ab c ", ""}},
        {"room empty string is accepted", R"({"room":""})",
         CloudRoom{"", "https://relay.example:8443/?room=", ""}},
        {"unicode escapes decoded", R"({"room":"\u00c4BC","pairUrl":"x\/y"})",
         CloudRoom{"\xC3\x84"
                   "BC",
                   "x/y", ""}},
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
        // Compares whole optionals, so a wrongly accepted reply, a wrongly refused one and a wrong
        // field all fail here. EXPECT lets the remaining rows run.
        EXPECT_EQ(parseCloudRoomReply(c.body, kBase), c.expected);
    }
}

// seq is mandatory and must have a whole value that fits in int64, however it is written: 1e3
// gives 1000, 2.5 refuses the reply. slide and blackout are lenient, so a bad value there becomes
// 0 or false and the reply still counts.
TEST(CloudStateReply, ReadsIntegersFlagsAndDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> body;
        std::optional<CloudState> expected;
    };
    // The range rows sit at the edge of int64. 9223372036854775808 is one more than INT64_MAX and
    // would turn negative in a plain conversion to signed; 9.3e18 is a double too large for int64,
    // and converting it unchecked is undefined behaviour.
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
    // Brackets are balanced, so this is well-formed JSON and is refused for being an array, not
    // for its syntax. Code that recursed once per level could run out of stack at a depth of
    // 100000.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(parseCloudStateReply(deep), std::nullopt);
    // Here the nesting sits in a lenient field. It counts as 0 like any other slide that isn't a
    // whole number, and seq 1 must still be read.
    const std::string deepState = R"({"state":{"seq":1,"slide":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}}";
    // The parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(parseCloudStateReply(deepState), (CloudState{1, 0, false}));
    EXPECT_EQ(parseCloudRoomReply(deep, kBase), std::nullopt);
}

// Whether a reply is accepted depends on its state alone. Bad log, missed or commands values fall
// back to 0 or an empty list and don't refuse the reply.
TEST(CloudReadReply, ReadsTheLogFieldsBesideTheState) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<CloudReadReply> expected;
    };
    // blackout is false so that the same value also fits the rows whose state leaves blackout out.
    const CloudState s{4, 2, false};
    // In the row of malformed entries, two of six survive. An entry needs a whole-number seq and a
    // string action; "jump" meets that and is kept with no command, its id of 5 read as "". For
    // left, -4 becomes 0, while "9" and 1.5 become nullopt, so "no time left" stays distinct from
    // "not told".
    const Case cases[] = {
        {"plain poll of the old protocol", R"({"state":{"seq":4,"slide":2,"blackout":false}})",
         CloudReadReply{s, 0, {}, 0}},
        {"poll with a log", R"({"state":{"seq":4,"slide":2,"blackout":false},"log":256})",
         CloudReadReply{s, 256, {}, 0}},
        {"log read",
         R"({"state":{"seq":4,"slide":2,"blackout":false},"log":256,"commands":[)"
         R"({"seq":3,"action":"next","id":"t1"},{"seq":4,"action":"blackout"}],"missed":0})",
         CloudReadReply{s, 256, {{3, Command::Next, "t1", {}}, {4, Command::Blackout, "", {}}}, 0}},
        {"overflow", R"({"state":{"seq":4,"slide":2},"log":256,"commands":[],"missed":300})",
         CloudReadReply{s, 256, {}, 300}},
        {"log zero, negative, a string or a fraction is no log",
         R"({"state":{"seq":4,"slide":2},"log":0,"missed":-3})", CloudReadReply{s, 0, {}, 0}},
        {"log as a string", R"({"state":{"seq":4,"slide":2},"log":"256"})",
         CloudReadReply{s, 0, {}, 0}},
        {"log a fraction", R"({"state":{"seq":4,"slide":2},"log":2.5})",
         CloudReadReply{s, 0, {}, 0}},
        {"malformed entries left out, unknown actions kept without a command",
         R"({"state":{"seq":4,"slide":2},"log":9,"commands":[1,{"seq":"2","action":"next"},)"
         R"({"seq":2},{"seq":3,"action":7},{"seq":3,"action":"jump","id":5},)"
         R"({"seq":4,"action":"prev"}]})",
         CloudReadReply{s, 9, {{3, std::nullopt, "", {}}, {4, Command::Prev, "", {}}}, 0}},
        {"time left per command; negative counts as none left; other types as absent",
         R"({"state":{"seq":4,"slide":2},"log":9,"commands":[{"seq":1,"action":"next","left":2950},)"
         R"({"seq":2,"action":"prev","left":-4},{"seq":3,"action":"esc","left":"9"},)"
         R"({"seq":4,"action":"blackout","left":1.5}]})",
         CloudReadReply{s,
                        9,
                        {{1, Command::Next, "", 2950},
                         {2, Command::Prev, "", 0},
                         {3, Command::Esc, "", std::nullopt},
                         {4, Command::Blackout, "", std::nullopt}},
                        0}},
        {"commands not a list", R"({"state":{"seq":4,"slide":2},"log":9,"commands":{}})",
         CloudReadReply{s, 9, {}, 0}},
        {"no state", R"({"log":256,"commands":[]})", std::nullopt},
        {"an error body", R"({"error":"not found"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseCloudReadReply(c.body), c.expected);
        // The state part is always what the plain poll's parse reads.
        const std::optional<CloudState> plain = parseCloudStateReply(c.body);
        // Both parsers must accept and refuse the same bodies, so a caller can switch between
        // plain polls and log reads without a change in what counts as a valid reply.
        EXPECT_EQ(plain.has_value(), c.expected.has_value());
        // EXPECT doesn't stop the test, so this guard keeps a mismatch above from dereferencing an
        // empty optional.
        if (plain && c.expected) {
            EXPECT_EQ(*plain, c.expected->state);
        }
    }
    // Checked apart from the table because its body field is a plain string and can't express a
    // failed transfer.
    EXPECT_EQ(parseCloudReadReply(std::nullopt), std::nullopt);
}

// Bodies are compared as text, so the order of the keys counts too. A default nlohmann::json
// object would sort them and put key before room.
TEST(CloudRoomBodies, ReopenAndKeyProfileBodiesCarryThePinAndKey) {
    EXPECT_EQ(cloudReopenBody("K7Q2ZP", "Zz-9"),
              R"({"action":"create","total":120,"room":"K7Q2ZP","key":"Zz-9"})");
    EXPECT_EQ(cloudKeysBody("K7Q2ZP", "Zz-9", KeyProfile::Pages),
              R"({"action":"keys","room":"K7Q2ZP","key":"Zz-9","keys":"pages"})");
    // A quotation mark in the pin must be escaped, or it would end the JSON string early.
    EXPECT_EQ(cloudKeysBody("A\"B", "k", KeyProfile::Arrows),
              R"({"action":"keys","room":"A\"B","key":"k","keys":"arrows"})");
}

TEST(CloudOutcomeReports, CarryEveryOutcomeInOrderWithinTheBodyLimit) {
    // With nothing to report there is no body at all, rather than one with an empty outcomes list.
    EXPECT_TRUE(cloudOutcomeReports("AB12CD", "k", {}).empty());
    // A reason is written only for an outcome that was not pressed; the text "ignored" must not
    // show up in the body.
    EXPECT_EQ(
        cloudOutcomeReports("AB12CD", "Zz-9", {{7, true, "ignored"}, {8, false, "No access"}}),
        std::vector<std::string>{
            R"({"action":"outcome","room":"AB12CD","key":"Zz-9","outcomes":[)"
            R"({"seq":7,"pressed":true},{"seq":8,"pressed":false,"reason":"No access"}]})"});

    // A long reason is cut at 200 characters, never inside a character.
    std::string longReason;
    // Each é takes two bytes in UTF-8, so 300 of them make 600 bytes and the 200 that are kept
    // make the 400 bytes expected below. A limit counted in bytes would keep just 100.
    for (int i = 0; i < 300; ++i) longReason += "\xC3\xA9";
    const auto cut = cloudOutcomeReports("AB12CD", "k", {{1, false, longReason}});
    ASSERT_EQ(cut.size(), 1u);
    const nlohmann::json parsed = nlohmann::json::parse(cut[0]);
    EXPECT_EQ(parsed["outcomes"][0]["reason"].get<std::string>(), longReason.substr(0, 400));

    // 256 outcomes (a whole log) go in several bodies, each within the limit, none lost.
    std::vector<CloudOutcome> many;
    for (std::int64_t seq = 1; seq <= 256; ++seq) {
        // The factor gives sequence numbers of up to nine digits, 256000768 at the end. Every
        // third outcome is not pressed and so carries its 150-character reason, which makes
        // entries of very different length for the splitting to handle.
        many.push_back({seq * 1000003, seq % 3 != 0, std::string(150, 'r')});
    }
    const auto bodies = cloudOutcomeReports("AB12CD", "k", many);
    // Without a real split, the checks below would say nothing about how outcomes are divided.
    EXPECT_GT(bodies.size(), 1u);
    std::vector<std::int64_t> seen;
    for (const std::string& body : bodies) {
        EXPECT_LE(body.size(), kMaxOutcomeReportBytes);
        const nlohmann::json report = nlohmann::json::parse(body);
        // Each body must be complete in itself, so action, room and key are repeated in all of
        // them.
        EXPECT_EQ(report["action"], "outcome");
        EXPECT_EQ(report["room"], "AB12CD");
        EXPECT_EQ(report["key"], "k");
        for (const auto& outcome : report["outcomes"]) seen.push_back(outcome["seq"]);
    }
    // Has to be ASSERT, since the loop below indexes seen up to the size of many. Equal sizes and
    // equal elements together rule out lost, repeated and reordered outcomes across the bodies.
    ASSERT_EQ(seen.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(seen[i], many[i].seq);
}

TEST(CloudUrls, JoinBaseAndPinAsTheyStand) {
    EXPECT_EQ(cloudCreateUrl(kBase), "https://relay.example:8443/api/room");
    EXPECT_EQ(cloudPollUrl(kBase, "AB12CD"), "https://relay.example:8443/api/room?room=AB12CD");
    // An unescaped # would start the URL's fragment and cut off after and wait.
    EXPECT_EQ(cloudLogReadUrl(kBase, "A#12CD", 41, 25),
              "https://relay.example:8443/api/room?room=A%2312CD&after=41&wait=25");
    EXPECT_EQ(defaultCloudPairUrl(kBase, "AB12CD"), "https://relay.example:8443/?room=AB12CD");
    // The pairing link takes the pin verbatim, space included, whereas cloudPollUrl turns the same
    // pin into AB%20CD1.
    EXPECT_EQ(defaultCloudPairUrl(kBase, "AB CD1"), "https://relay.example:8443/?room=AB CD1");
}

TEST(CloudUrls, ThePinIsPercentEncodedAsAQueryValue) {
    // Letters, digits and - _ . ~ pass through; other characters are encoded byte by byte in
    // UTF-8, so Ä becomes %C3%84. A % is encoded as well, turning %20 into %2520, so that decoding
    // gives back the pin as typed. pin is a std::string with an explicit length in one row because
    // a C string would end at the embedded NUL.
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
    // A base that doesn't parse as a URL yields nullopt instead of a malformed address.
    EXPECT_EQ(cloudPollUrl("not a base", "AB12CD"), std::nullopt);
    EXPECT_EQ(cloudCreateUrl("not a base"), std::nullopt);
}

// nullopt means no objection. Scheme and host match regardless of case, and loopback covers other
// 127.x.x.x addresses, ::1 and localhost.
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
        // A fragment of the expected message, so the rest of its wording can change freely.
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
        // Must be ASSERT because the next lines dereference error; a failure here ends the test
        // and skips the remaining rows.
        ASSERT_TRUE(error.has_value());
        // The message must also quote the rejected base exactly as given, so the user can see
        // which value was refused.
        EXPECT_NE(error->find(std::string("\"") + c.base + "\""), std::string::npos) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    }
}

}  // namespace
}  // namespace lecternix
