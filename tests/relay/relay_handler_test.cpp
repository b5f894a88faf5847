#include "relay/relay_handler.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_protocol.h"
#include "manual_timers.h"
#include "relay/memory_room_store.h"
#include "relay/relay_limits.h"

namespace lecternix::relay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kOrigin[] = "https://relay.example.org";
constexpr char kOwnOrigin[] = "http://127.0.0.1:8800";

// A request the handler may hold: its answer once it comes.
struct Pending {
    // Shared with the callback given to the handler, which may run before start returns or long
    // after, when this struct has been copied or moved. The count is kept apart because a second
    // answer would just overwrite the first here and go unnoticed.
    std::shared_ptr<std::optional<RelayResponse>> response =
        std::make_shared<std::optional<RelayResponse>>();
    std::shared_ptr<int> answers = std::make_shared<int>(0);
    // Ends a held request without an answer; calling it again, or after the hold ended, does
    // nothing.
    RelayHandler::Cancel cancel;
};

// The handler over a memory store and timers whose clock the test moves.
class RelayHandlerTest : public ::testing::Test {
protected:
    Pending start(const RelayRequest& request) {
        Pending pending;
        pending.cancel = handler.handle(
            request, [response = pending.response, answers = pending.answers](RelayResponse r) {
                *response = std::move(r);
                ++*answers;
            });
        return pending;
    }

    // Sends a request that must be answered before handle returns. The origin defaults to the
    // relay's own so that tests about other things are not refused for it; pass nullopt for a
    // request without the header. The room key goes in as a header value of its own, not in the
    // body.
    RelayResponse send(const std::string& method, const std::string& target,
                       const std::string& body = {}, std::optional<std::string> origin = kOrigin,
                       const std::string& peer = "198.51.100.7",
                       std::optional<std::string> roomKey = std::nullopt) {
        const Pending pending = start(
            {method, target, std::move(origin), std::nullopt, std::move(roomKey), peer, body});
        EXPECT_TRUE(*pending.response) << "answered at once: " << target << " " << body;
        // Without an answer the test gets status 0, which matches no expected status, so it fails
        // at its own check too instead of reading an empty optional.
        return pending.response->value_or(RelayResponse{0, {}, {}, 0, {}});
    }

    // A receiver's or phone's read with the room key header.
    RelayResponse read(const std::string& target, const std::optional<std::string>& key,
                       const std::string& peer = "198.51.100.7") {
        return send("GET", target, {}, std::nullopt, peer, key);
    }

    // Unlike read, this does not expect an answer at once: a read whose after equals the room's
    // seq and that names a wait stays held.
    Pending startRead(const std::string& target, const std::optional<std::string>& key = {}) {
        return start({"GET", target, std::nullopt, std::nullopt, key, "198.51.100.7", {}});
    }

    Pending startPost(const Json& body) {
        return start({"POST", "/api/room", kOrigin, std::nullopt, std::nullopt, "198.51.100.7",
                      body.dump()});
    }

    // The store's clock and the timers' move together.
    void advance(std::chrono::milliseconds by) {
        // The store's clock goes first: a timer that fires inside timers.advance may ask the store
        // again, which must already see the new time, or a room due to end would still look live.
        now += by;
        timers.advance(by);
    }

    // A room made the way the receiver asks for one: PIN and key.
    std::pair<std::string, std::string> create(const std::string& peer = "198.51.100.7") {
        const RelayResponse response =
            send("POST", "/api/room", std::string(kCloudCreateBody), kOrigin, peer);
        EXPECT_EQ(response.status, 200U) << response.body;
        const Json body = Json::parse(response.body);
        return {body.at("room").get<std::string>(), body.at("key").get<std::string>()};
    }

    RelayResponse command(const std::string& action, const std::string& pin, const std::string& key,
                          const std::string& peer = "198.51.100.7") {
        return send("POST", "/api/room",
                    Json{{"action", action}, {"room", pin}, {"key", key}}.dump(), kOrigin, peer);
    }

    RelayResponse poll(const std::string& pin, const std::string& peer = "198.51.100.7") {
        return send("GET", "/api/room?room=" + pin, {}, std::nullopt, peer);
    }

    // Starts at the clock's epoch, so a room made before time moves was created at a default time
    // point.
    MemoryRoomStore::Clock::time_point now{};
    RelayLimits limits;
    MemoryRoomStore store{limits, [this] { return now; }};
    test::ManualTimers timers;
    // Declared last, as it works on the store and the timers above: they must be built before it
    // and outlive it.
    RelayHandler handler{{kOrigin, kOwnOrigin, {}, 60}, store, timers};
};

// The reply goes through the receiver's own parser, and the raw JSON is then read again to check
// that the link's fragment carries the very key the reply names.
TEST_F(RelayHandlerTest, CreateAnswersWhatTheReceiverReads) {
    const RelayResponse response = send("POST", "/api/room", std::string(kCloudCreateBody));
    ASSERT_EQ(response.status, 200U);
    EXPECT_EQ(response.contentType, "application/json");
    const std::optional<CloudRoom> room = parseCloudRoomReply(response.body, kOrigin);
    ASSERT_TRUE(room);
    EXPECT_TRUE(isRoomPin(room->pin));
    const std::string key = Json::parse(response.body).at("key").get<std::string>();
    EXPECT_EQ(key.size(), kRoomKeyLength);
    EXPECT_EQ(room->pairUrl, std::string(kOrigin) + "/?room=" + room->pin + "#k=" + key);

    const std::optional<CloudState> state = parseCloudStateReply(poll(room->pin).body);
    ASSERT_TRUE(state);
    // The fields are seq, slide and blackout: a new room has had no command and shows slide 1.
    EXPECT_EQ(*state, (CloudState{0, 1, false}));
}

TEST_F(RelayHandlerTest, CommandsChangeThePolledStateInOrder) {
    const auto [pin, key] = create();
    struct Step {
        const char* action;
        CloudState state;
    };
    // Every command raises seq by one, while next and prev move the slide and blackout flips its
    // flag and leaves the slide alone. The last prev goes from slide 1 to 0, so the relay does not
    // hold the slide at 1.
    const Step steps[] = {{"next", {1, 2, false}},     {"next", {2, 3, false}},
                          {"prev", {3, 2, false}},     {"blackout", {4, 2, true}},
                          {"blackout", {5, 2, false}}, {"prev", {6, 1, false}},
                          {"prev", {7, 0, false}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.action);
        const RelayResponse answer = command(step.action, pin, key);
        ASSERT_EQ(answer.status, 200U) << answer.body;
        EXPECT_EQ(parseCloudStateReply(answer.body), step.state);
        EXPECT_EQ(parseCloudStateReply(poll(pin).body), step.state);
    }
}

TEST_F(RelayHandlerTest, RoomsAreSeparate) {
    const auto [first, firstKey] = create();
    const auto [second, secondKey] = create();
    EXPECT_NE(first, second);
    ASSERT_EQ(command("next", first, firstKey).status, 200U);
    EXPECT_EQ(parseCloudStateReply(poll(second).body), (CloudState{0, 1, false}));
    // One room's key opens no other room.
    EXPECT_EQ(command("next", second, firstKey).status, 404U);
}

TEST_F(RelayHandlerTest, UnknownRoomsAndWrongKeysLookAlike) {
    const auto [pin, key] = create();
    // Drops the first character and adds one at the end, so bcd becomes cdA: the length stays
    // right and only the value is wrong. The two would be equal only for a key made of A alone.
    const RelayResponse wrongKey = command("next", pin, key.substr(1) + "A");
    const RelayResponse noRoom = command("next", pin == "AAAAAA" ? "BBBBBB" : "AAAAAA", key);
    const RelayResponse noKey =
        send("POST", "/api/room", Json{{"action", "next"}, {"room", pin}}.dump());
    for (const RelayResponse& answer : {wrongKey, noRoom, noKey}) {
        EXPECT_EQ(answer.status, 404U);
        // The bodies are compared too, or the text could tell a caller that the PIN belongs to a
        // live room.
        EXPECT_EQ(answer.body, wrongKey.body);
    }
    EXPECT_EQ(poll("ZZZZZ9").status, 404U);
    EXPECT_EQ(parseCloudStateReply(poll(pin).body), (CloudState{0, 1, false})) << "unchanged";
}

TEST_F(RelayHandlerTest, BadRequestsAreRefusedWithTheirStatus) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {"POST", "/api/room", "", 400},
        {"POST", "/api/room", "not json", 400},
        {"POST", "/api/room", "[1]", 400},
        {"POST", "/api/room", R"({"total":120})", 400},
        {"POST", "/api/room", R"({"action":"create"})", 400},
        {"POST", "/api/room", R"({"action":"create","total":0})", 400},
        {"POST", "/api/room", R"({"action":"create","total":10001})", 400},
        {"POST", "/api/room", R"({"action":"create","total":1.5})", 400},
        {"POST", "/api/room", R"({"action":"create","total":"120"})", 400},
        {"POST", "/api/room", R"({"action":"escape","room":"AB12CD","key":"k"})", 400},
        {"POST", "/api/room", R"({"action":"create","total":120,"room":"AB12CD"})", 400},
        {"POST", "/api/room", R"({"action":"create","total":120,"room":7,"key":"k"})", 400},
        {"POST", "/api/room", R"({"action":7})", 400},
        {"DELETE", "/api/room", "", 405},
        {"POST", "/", "", 405},
        {"GET", "/api/rooms", "", 404},
        {"GET", "/api/room", "", 404},
        {"GET", "/api/room?room=", "", 404},
        {"GET", "/api/room?room=ab12cd", "", 404},
        {"GET", "/api/room?room=%41%42", "", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " " << c.body);
        EXPECT_EQ(send(c.method, c.target, c.body).status, c.status);
    }
}

TEST_F(RelayHandlerTest, OnlyTheRelaysOwnOriginsAreAccepted) {
    // A missing header is accepted, as from a client that is no browser, but the text null is
    // refused. An origin has no path, so one with a trailing slash matches neither allowed origin
    // even when the host and port do. The scheme counts as well as the host.
    const std::pair<std::optional<std::string>, unsigned> cases[] = {
        {std::nullopt, 200},
        {kOrigin, 200},
        {kOwnOrigin, 200},
        {"https://evil.example", 403},
        {"null", 403},
        {std::string(kOrigin) + "/", 403},
        {"http://relay.example.org", 403},
        // Compared in one form: letter case and the default port do not matter.
        {"https://Relay.Example.org:443", 200},
        {"HTTPS://RELAY.EXAMPLE.ORG", 200},
        {"https://relay.example.org:8443", 403},
        {"http://127.0.0.1:8800", 200},
        {"http://127.0.0.1:80", 403},
        {"https://relay.example.org:443/", 403},
    };
    for (const auto& [origin, status] : cases) {
        SCOPED_TRACE(origin.value_or("(none)"));
        // All these creates come from one address within one window, whose limit is ten. The
        // eleventh entry must still get 200, so a create refused for its origin does not use up
        // the address's allowance.
        EXPECT_EQ(send("POST", "/api/room", std::string(kCloudCreateBody), origin).status, status);
    }
    EXPECT_EQ(send("GET", "/healthz", {}, "https://evil.example").status, 403U);
}

TEST_F(RelayHandlerTest, HeadIsServedWhereGetIsAndRefusedMethodsSayWhatIsAllowed) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* allow;
    };
    const Case cases[] = {
        {"HEAD", "/", 200, ""},
        {"HEAD", "/?room=AB12CD", 200, ""},
        {"HEAD", "/healthz", 200, ""},
        {"HEAD", "/api/room?room=ZZZZZZ", 404, ""},
        {"DELETE", "/api/room", 405, "GET, HEAD, POST"},
        {"PUT", "/api/room", 405, "GET, HEAD, POST"},
        {"POST", "/", 405, "GET, HEAD"},
        {"POST", "/healthz", 405, "GET, HEAD"},
        {"OPTIONS", "/healthz", 405, "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " " << c.target);
        const RelayResponse answer = send(c.method, c.target, {}, std::nullopt);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.allow, c.allow);
        if (std::string_view(c.method) == "HEAD") {
            // The same answer as GET; the server drops the body on the wire.
            EXPECT_EQ(answer.body, send("GET", c.target, {}, std::nullopt).body);
        }
    }
}

TEST_F(RelayHandlerTest, PageAndHealth) {
    const RelayResponse page = send("GET", "/?room=AB12CD", {}, std::nullopt);
    EXPECT_EQ(page.status, 200U);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("api/room"), std::string::npos);
    EXPECT_EQ(page.body.find("'/api/"), std::string::npos) << "relative URLs only";
    EXPECT_EQ(send("GET", "/", {}, std::nullopt).body, page.body);
    const RelayResponse health = send("GET", "/healthz", {}, std::nullopt);
    EXPECT_EQ(health.status, 200U);
}

TEST_F(RelayHandlerTest, CreatesAreLimitedPerAddressAndWindow) {
    for (int i = 0; i < 10; ++i) create("203.0.113.1");
    const RelayResponse refused =
        send("POST", "/api/room", std::string(kCloudCreateBody), kOrigin, "203.0.113.1");
    EXPECT_EQ(refused.status, 429U);
    EXPECT_EQ(refused.retryAfterSeconds, 60U);
    create("203.0.113.2");  // another address is not held up
    // Only the store's clock moves, yet the address is free again: the window is measured on that
    // clock. One second over the 60 told to the caller makes sure that it has ended.
    now += 61s;
    create("203.0.113.1");
}

TEST_F(RelayHandlerTest, MissesAreLimitedPerAddressAndHoldUpGuesses) {
    const auto [pin, key] = create();
    const std::string prober = "203.0.113.9";
    // Each round is two misses of different kinds, a PIN with no room and a wrong key for a live
    // one. Both fill the same count, so ten rounds give 20 misses and the next request is the
    // first refused.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(poll("ZZZZZ" + std::to_string(i), prober).status, 404U);
        ASSERT_EQ(command("next", pin, "wrong", prober).status, 404U);
    }
    // Over the limit: a right PIN without its key no longer tells anything.
    EXPECT_EQ(poll(pin, prober).status, 429U);
    EXPECT_EQ(command("next", pin, key + "x", prober).status, 429U);
    // The room's own users at other addresses go on.
    EXPECT_EQ(poll(pin).status, 200U);
    EXPECT_EQ(command("next", pin, key).status, 200U);
    now += 61s;
    EXPECT_EQ(poll(pin, prober).status, 200U);
}

TEST_F(RelayHandlerTest, HitsDoNotCountAsMisses) {
    const auto [pin, key] = create();
    // Fifty is well over the 20 misses that close an address, so a hit that counted would fail
    // here.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(poll(pin).status, 200U);
}

TEST_F(RelayHandlerTest, RoomsEndAfterIdleTimeAndAfterTheirLifetime) {
    const auto [idle, idleKey] = create();
    const auto [busy, busyKey] = create();
    // At 29 minutes only the busy room is used. At 31 the idle one has gone unused for longer than
    // its 30 minutes, while the other was used 2 minutes before.
    now += 29min;
    ASSERT_EQ(poll(busy).status, 200U);  // a poll is a use
    now += 2min;
    EXPECT_EQ(poll(idle).status, 404U);
    EXPECT_EQ(command("next", idle, idleKey).status, 404U);
    EXPECT_EQ(poll(busy).status, 200U);
    // Kept busy, it still ends twelve hours after creation.
    const MemoryRoomStore::Clock::time_point created{};
    // Starts at 31 minutes and steps by 20, so the last command comes at 711 of the 720 minutes.
    // At the twelve-hour mark the room has been idle for just 9 minutes, so its lifetime ended it
    // and not the idle limit.
    while (now + 20min < created + 12h) {
        now += 20min;
        ASSERT_EQ(command("next", busy, busyKey).status, 200U);
    }
    now = created + 12h;
    EXPECT_EQ(poll(busy).status, 404U);
    EXPECT_EQ(store.liveRooms(), 0U);
}

TEST_F(RelayHandlerTest, ForwardedAddressesCountOnlyBehindTrustedProxies) {
    // Has a store of its own, so its counts do not mix with those of the fixture's handler, which
    // trusts no proxy.
    MemoryRoomStore proxiedStore{limits, [this] { return now; }};
    RelayHandler proxied({kOrigin, kOwnOrigin, {*AddressRange::parse("127.0.0.1")}, 60},
                         proxiedStore, timers);
    const auto createVia = [&](const RelayHandler& h, const char* peer, const char* forwarded) {
        RelayRequest request{"POST",
                             "/api/room",
                             kOrigin,
                             forwarded,
                             std::nullopt,
                             peer,
                             std::string(kCloudCreateBody)};
        unsigned status = 0;
        h.handle(request, [&](RelayResponse r) { status = r.status; });
        return status;
    };
    // Ten creates for each of many forwarded clients through one trusted proxy: all allowed.
    for (int client = 0; client < 3; ++client) {
        const std::string address = "192.0.2." + std::to_string(client);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(createVia(proxied, "127.0.0.1", address.c_str()), 200U);
        }
        EXPECT_EQ(createVia(proxied, "127.0.0.1", address.c_str()), 429U);
    }
    // Without the trust the header is ignored: the peer itself is counted.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(createVia(handler, "192.0.2.200", "192.0.2.201"), 200U);
    // Names another forwarded address than the ten before and is refused all the same.
    EXPECT_EQ(createVia(handler, "192.0.2.200", "192.0.2.202"), 429U);
}

TEST_F(RelayHandlerTest, NewRequestShapesAreCheckedBeforeTheRoom) {
    const auto made = create();
    const std::string pin = made.first;
    const std::string key = made.second;
    const std::string room = "/api/room?room=" + pin;
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        unsigned status;
        std::string answer;  // the exact body, when not empty
    };
    const auto post = [&](Json fields) {
        fields["room"] = pin;
        fields["key"] = key;
        return fields.dump();
    };
    const Case cases[] = {
        {"GET", room + "&after=-1", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=x", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=1.5", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=99999999999999999999", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=9223372036854775808", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=9999999999999999999", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=9223372036854775807", "", 200, ""},  // far ahead of the room
        {"GET", room + "&after=00000000000000000000001", "", 200, ""},
        {"GET", "/api/room?room=ZZZZZZ&after=%2B1", "", 400, R"({"error":"bad after"})"},
        {"GET", room + "&after=0&wait=-1", "", 400, R"({"error":"bad wait"})"},
        {"GET", room + "&after=0&wait=soon", "", 400, R"({"error":"bad wait"})"},
        {"GET", room + "&after=0&wait=1.", "", 400, R"({"error":"bad wait"})"},
        {"GET", room + "&after=0&wait=.5", "", 400, R"({"error":"bad wait"})"},
        {"GET", room + "&after=0&wait=", "", 400, R"({"error":"bad wait"})"},
        {"GET", room + "&after=0&wait=0", "", 200, ""},
        {"GET", room + "&after=0000&wait=0.000", "", 200, ""},
        {"GET", "/api/room?room=ZZZZZZ&after=0&wait=0", "", 404, R"({"error":"not found"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"id", 7}}), 400, R"({"error":"bad id"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"id", ""}}), 400, R"({"error":"bad id"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"id", std::string(65, 'i')}}), 400,
         R"({"error":"bad id"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"id", nullptr}}), 400,
         R"({"error":"bad id"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"wait", 5.5}}), 400,
         R"({"error":"bad wait"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"wait", -1}}), 400,
         R"({"error":"bad wait"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"wait", "1"}}), 400,
         R"({"error":"bad wait"})"},
        {"POST", "/api/room", post({{"action", "next"}, {"wait", true}}), 400,
         R"({"error":"bad wait"})"},
        {"POST", "/api/room", post({{"action", "outcome"}}), 400, R"({"error":"bad outcomes"})"},
        {"POST", "/api/room", post({{"action", "outcome"}, {"outcomes", {{{"seq", 1}}}}}), 400,
         R"({"error":"bad outcomes"})"},
        {"POST", "/api/room",
         post({{"action", "outcome"}, {"outcomes", {{{"seq", "1"}, {"pressed", true}}}}}), 400,
         R"({"error":"bad outcomes"})"},
        {"POST", "/api/room",
         post({{"action", "outcome"},
               {"outcomes", {{{"seq", 1}, {"pressed", false}, {"reason", 3}}}}}),
         400, R"({"error":"bad outcomes"})"},
        {"POST", "/api/room", post({{"action", "outcome"}, {"outcomes", {1}}}), 400,
         R"({"error":"bad outcomes"})"},
        {"POST", "/api/room", post({{"action", "outcome"}, {"outcomes", Json::array()}}), 200,
         R"({"ok":true})"},
        {"POST", "/api/room",
         Json{{"action", "outcome"}, {"room", pin}, {"key", "wrong"}, {"outcomes", Json::array()}}
             .dump(),
         404, R"({"error":"not found"})"},
        {"POST", "/api/room", post({{"action", "keys"}, {"keys", "pages"}}), 200, R"({"ok":true})"},
        {"POST", "/api/room", post({{"action", "keys"}, {"keys", "arrows"}}), 200,
         R"({"ok":true})"},
        {"POST", "/api/room", post({{"action", "keys"}, {"keys", "Pages"}}), 400,
         R"({"error":"bad keys"})"},
        {"POST", "/api/room", post({{"action", "keys"}, {"keys", 1}}), 400,
         R"({"error":"bad keys"})"},
        {"POST", "/api/room", post({{"action", "keys"}}), 400, R"({"error":"bad keys"})"},
        {"POST", "/api/room", Json{{"action", "keys"}, {"room", pin}, {"keys", "pages"}}.dump(),
         404, R"({"error":"not found"})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", {{"number", 1}, {"count", 1}}}}),
         200, R"({"ok":true})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", 100000}, {"count", 100000}}}}), 200,
         R"({"ok":true})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", nullptr}}), 200,
         R"({"ok":true})"},
        {"POST", "/api/room", post({{"action", "slide"}}), 400, R"({"error":"bad slide"})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", 4}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", "4 / 12"}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", {{"number", 4}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room", post({{"action", "slide"}, {"slide", {{"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", 0}, {"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", 13}, {"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", 1}, {"count", 100001}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", -1}, {"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", 4.5}, {"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"}, {"slide", {{"number", "4"}, {"count", 12}}}}), 400,
         R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         post({{"action", "slide"},
               {"slide", {{"number", 1}, {"count", std::numeric_limits<std::uint64_t>::max()}}}}),
         400, R"({"error":"bad slide"})"},
        {"POST", "/api/room",
         Json{{"action", "slide"}, {"room", pin}, {"slide", {{"number", 1}, {"count", 2}}}}.dump(),
         404, R"({"error":"not found"})"},
        {"POST", "/api/room",
         Json{{"action", "slide"}, {"room", pin}, {"key", "wrong"}, {"slide", nullptr}}.dump(), 404,
         R"({"error":"not found"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " " << c.body);
        const RelayResponse response = send(c.method, c.target, c.body);
        EXPECT_EQ(response.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(response.body, c.answer);
        }
    }
    EXPECT_EQ(parseCloudStateReply(poll(pin).body), (CloudState{0, 1, false})) << "none applied";
}

TEST_F(RelayHandlerTest, RepliesCarryTheLogAsTheProtocolSaysToTheByte) {
    const auto [pin, key] = create();
    const std::string room = "/api/room?room=" + pin;
    // The receiver's poll carries the room's key: its room is followed.
    EXPECT_EQ(read(room, key).body, R"({"state":{"seq":0,"slide":1,"blackout":false},"log":256})");
    EXPECT_EQ(send("POST", "/api/room",
                   Json{{"action", "next"}, {"room", pin}, {"key", key}, {"id", "t1"}}.dump())
                  .body,
              R"({"state":{"seq":1,"slide":2,"blackout":false},"log":256,)"
              R"("command":{"seq":1,"action":"next","id":"t1"},"outcome":null,"following":true,)"
              R"("joined":false})");
    EXPECT_EQ(command("blackout", pin, key).body,
              R"({"state":{"seq":2,"slide":2,"blackout":true},"log":256,)"
              R"("command":{"seq":2,"action":"blackout"},"outcome":null,"following":true,)"
              R"("joined":false})");
    advance(1200ms);
    EXPECT_EQ(read(room + "&after=0", key).body,
              R"({"state":{"seq":2,"slide":2,"blackout":true},"log":256,"commands":[)"
              R"({"seq":1,"action":"next","id":"t1","left":1800},)"
              R"({"seq":2,"action":"blackout","left":1800}],"missed":0})");
    EXPECT_EQ(read(room + "&after=9&wait=25", key).body,
              R"({"state":{"seq":2,"slide":2,"blackout":true},"log":256,"commands":[],"missed":0})")
        << "a read ahead of the room is answered at once";
    EXPECT_EQ(send("POST", "/api/room",
                   Json{{"action", "outcome"},
                        {"room", pin},
                        {"key", key},
                        {"outcomes",
                         {{{"seq", 2}, {"pressed", false}, {"reason", std::string(300, 'r')}},
                          {{"seq", 1}, {"pressed", true}}}}}
                       .dump())
                  .body,
              R"({"ok":true})");
    // The retry of t1 applies nothing and tells its outcome; the phone's read is not a
    // receiver's and gives "following" and "joined", and what it saw (FNV-1a of the body before
    // it) for its next read to wait on.
    EXPECT_EQ(send("POST", "/api/room",
                   Json{{"action", "next"}, {"room", pin}, {"key", key}, {"id", "t1"}}.dump())
                  .body,
              R"({"state":{"seq":2,"slide":2,"blackout":true},"log":256,)"
              R"("command":{"seq":1,"action":"next","id":"t1"},"outcome":{"pressed":true},)"
              R"("following":true,"joined":false})");
    ASSERT_EQ(command("prev", pin, key).status, 200U);
    advance(30s);  // long past every receiver's mark
    EXPECT_EQ(read(room + "&phone=1", key).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"following":false,)"
              R"("joined":false,"seen":"9043ed050f0af0b0"})");
    EXPECT_EQ(read(room + "&phone=1", key).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"following":false,)"
              R"("joined":false,"seen":"9043ed050f0af0b0"})")
        << "a phone's read does not mark the room followed";
    // A read without the key (a receiver joined by PIN, or anyone) only says one may follow.
    EXPECT_EQ(Json::parse(read(room + "&after=3", std::nullopt).body).at("commands").size(), 0U);
    EXPECT_EQ(read(room + "&phone=1", key).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"following":false,)"
              R"("joined":true,"seen":"cdeb916d4e883205"})");
    EXPECT_EQ(Json::parse(read(room + "&after=1", key).body).at("commands").size(), 2U);
    EXPECT_EQ(Json::parse(read(room + "&phone=1", key).body).at("following"), true);
    // The creating receiver's key profile, once told, is in every read.
    ASSERT_EQ(send("POST", "/api/room",
                   Json{{"action", "keys"}, {"room", pin}, {"key", key}, {"keys", "pages"}}.dump())
                  .body,
              R"({"ok":true})");
    EXPECT_EQ(poll(pin).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"keys":"pages"})");
    EXPECT_EQ(read(room + "&after=3", key).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"keys":"pages",)"
              R"("commands":[],"missed":0})");
    EXPECT_EQ(read(room + "&phone=1", key).body,
              R"({"state":{"seq":3,"slide":1,"blackout":true},"log":256,"keys":"pages",)"
              R"("following":true,"joined":true,"seen":"2e95c12b64104010"})");
    // Exit is a command of the log like the others, changing neither slide nor blackout.
    EXPECT_EQ(command("esc", pin, key).body,
              R"({"state":{"seq":4,"slide":1,"blackout":true},"log":256,)"
              R"("command":{"seq":4,"action":"esc"},"outcome":null,"following":true,)"
              R"("joined":true})");
    EXPECT_EQ(read(room + "&after=3", key).body,
              R"({"state":{"seq":4,"slide":1,"blackout":true},"log":256,"keys":"pages",)"
              R"("commands":[{"seq":4,"action":"esc","left":3000}],"missed":0})");
    // The slide number the receiver tells is in the phone's read and the command reply, under
    // its own name, and in no receiver's read; null forgets it.
    const auto tellSlide = [this, pin = pin, key = key](const Json& slide) {
        return send("POST", "/api/room",
                    Json{{"action", "slide"}, {"room", pin}, {"key", key}, {"slide", slide}}.dump())
            .body;
    };
    ASSERT_EQ(tellSlide({{"number", 4}, {"count", 12}}), R"({"ok":true})");
    EXPECT_EQ(read(room + "&phone=1", key).body,
              R"({"state":{"seq":4,"slide":1,"blackout":true},"log":256,"keys":"pages",)"
              R"("slideNumber":{"number":4,"count":12},"following":true,"joined":true,)"
              R"("seen":"724d7ddde26e0f96"})");
    EXPECT_EQ(command("next", pin, key).body,
              R"({"state":{"seq":5,"slide":2,"blackout":true},"log":256,)"
              R"("slideNumber":{"number":4,"count":12},)"
              R"("command":{"seq":5,"action":"next"},"outcome":null,"following":true,)"
              R"("joined":true})");
    EXPECT_EQ(poll(pin).body,
              R"({"state":{"seq":5,"slide":2,"blackout":true},"log":256,"keys":"pages"})");
    EXPECT_EQ(read(room + "&after=5", key).body,
              R"({"state":{"seq":5,"slide":2,"blackout":true},"log":256,"keys":"pages",)"
              R"("commands":[],"missed":0})");
    ASSERT_EQ(tellSlide(nullptr), R"({"ok":true})");
    EXPECT_FALSE(Json::parse(read(room + "&phone=1", key).body).contains("slideNumber"));
    EXPECT_FALSE(Json::parse(command("prev", pin, key).body).contains("slideNumber"));
    // More commands than the log keeps since the reader's seq: it is told how many it missed.
    for (int i = 0; i < 300; ++i) command("next", pin, key);
    EXPECT_EQ(read(room + "&after=3", key).body,
              R"({"state":{"seq":306,"slide":301,"blackout":true},"log":256,"keys":"pages",)"
              R"("commands":[],"missed":303})");
}

// Ids and reasons come back as the phone and the receiver sent them, escaped in the answers as
// nlohmann's dump escapes them (the phone's `seen` hashes that text): every answer is the
// compact dump of itself, field order kept.
TEST_F(RelayHandlerTest, IdsAndReasonsAreEscapedAsJsonDumpsThem) {
    using Ordered = nlohmann::ordered_json;
    const auto [pin, key] = create();
    const std::string room = "/api/room?room=" + pin;
    const std::string texts[] = {
        "quote\"",      "back\\slash", "line\nbreak\r\ttab\b\f", std::string("nul\0x", 5),
        "\x01\x1f\x7f", "caf\xc3\xa9", "\xe2\x80\xa8 sep",       "</script>"};
    std::int64_t seq = 0;
    for (const std::string& text : texts) {
        const RelayResponse command =
            send("POST", "/api/room",
                 Json{{"action", "next"}, {"room", pin}, {"key", key}, {"id", text}}.dump());
        ASSERT_EQ(command.status, 200U) << command.body;
        EXPECT_EQ(Ordered::parse(command.body).dump(), command.body);
        EXPECT_EQ(Json::parse(command.body).at("command").at("id"), text);
        ++seq;
        ASSERT_EQ(send("POST", "/api/room",
                       Json{{"action", "outcome"},
                            {"room", pin},
                            {"key", key},
                            {"outcomes", {{{"seq", seq}, {"pressed", false}, {"reason", text}}}}}
                           .dump())
                      .status,
                  200U);
        const RelayResponse retry =
            send("POST", "/api/room",
                 Json{{"action", "next"}, {"room", pin}, {"key", key}, {"id", text}}.dump());
        EXPECT_EQ(Ordered::parse(retry.body).dump(), retry.body);
        EXPECT_EQ(Json::parse(retry.body).at("outcome").at("reason"), text);
    }
    const RelayResponse log = read(room + "&after=0", key);
    EXPECT_EQ(Ordered::parse(log.body).dump(), log.body);
    const Json commands = Json::parse(log.body).at("commands");
    ASSERT_EQ(commands.size(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(commands[i].at("id"), texts[i]);
    const RelayResponse phone = read(room + "&phone=1", key);
    EXPECT_EQ(Ordered::parse(phone.body).dump(), phone.body);
}

TEST_F(RelayHandlerTest, AReasonIsCutTo200Characters) {
    const auto [pin, key] = create();
    read("/api/room?room=" + pin, key);
    const Pending held =
        startPost({{"action", "next"}, {"room", pin}, {"key", key}, {"id", "t1"}, {"wait", 5}});
    ASSERT_FALSE(*held.response);
    send("POST", "/api/room",
         Json{{"action", "outcome"},
              {"room", pin},
              {"key", key},
              {"outcomes", {{{"seq", 1}, {"pressed", false}, {"reason", std::string(300, 'r')}}}}}
             .dump());
    ASSERT_TRUE(*held.response);
    EXPECT_EQ(Json::parse((*held.response)->body).at("outcome"),
              (Json{{"pressed", false}, {"reason", std::string(200, 'r')}}));
}

// A receiver's log read that names the room's seq waits for the next command.
TEST_F(RelayHandlerTest, AHeldReadIsAnsweredByTheNextCommandOrWhenItsTimeIsUp) {
    const auto [pin, key] = create();
    const std::string after0 = "/api/room?room=" + pin + "&after=0&wait=5";
    const Pending held = startRead(after0, key);
    EXPECT_FALSE(*held.response);
    EXPECT_EQ(handler.heldRequests(), 1U);
    advance(4s);
    EXPECT_FALSE(*held.response);
    ASSERT_EQ(command("next", pin, key).status, 200U);
    ASSERT_TRUE(*held.response) << "woken by the command";
    EXPECT_EQ((*held.response)->body,
              R"({"state":{"seq":1,"slide":2,"blackout":false},"log":256,"commands":[)"
              R"({"seq":1,"action":"next","left":3000}],"missed":0})");
    EXPECT_EQ(handler.heldRequests(), 0U);
    EXPECT_EQ(timers.running(), 0U) << "its timer stopped";

    // Nothing comes: answered with no commands when the wait is over, and only then.
    const Pending idle = startRead("/api/room?room=" + pin + "&after=1&wait=2.5", key);
    advance(2499ms);
    EXPECT_FALSE(*idle.response);
    advance(1ms);
    ASSERT_TRUE(*idle.response);
    EXPECT_EQ((*idle.response)->body,
              R"({"state":{"seq":1,"slide":2,"blackout":false},"log":256,"commands":[],)"
              R"("missed":0})");
    // A wait over 5 s is taken as 5 s, and answered as any wait that is up.
    for (const char* wait : {"600", "25", "5.001"}) {
        SCOPED_TRACE(wait);
        const Pending longest = startRead("/api/room?room=" + pin + "&after=1&wait=" + wait, key);
        advance(4999ms);
        EXPECT_FALSE(*longest.response);
        advance(1ms);
        ASSERT_TRUE(*longest.response);
        EXPECT_EQ(Json::parse((*longest.response)->body).at("commands"), Json::array());
    }

    // Several held reads of one room all wake; one of another room does not.
    const auto [other, otherKey] = create();
    std::vector<Pending> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(startRead(after0 + "&x=" + std::to_string(i)));
    const Pending elsewhere = startRead("/api/room?room=" + other + "&after=0&wait=5");
    reads.front() = startRead("/api/room?room=" + pin + "&after=1&wait=5");
    command("prev", pin, key);
    for (const Pending& read : reads) {
        ASSERT_TRUE(*read.response);
        EXPECT_EQ(*read.answers, 1);
    }
    EXPECT_FALSE(*elsewhere.response);
    advance(5s);
    EXPECT_EQ(*elsewhere.answers, 1);
}

TEST_F(RelayHandlerTest, AHeldReadWhoseClientWentAwayIsFreedAndNeverAnswered) {
    const auto [pin, key] = create();
    const Pending held = startRead("/api/room?room=" + pin + "&after=0&wait=25", key);
    ASSERT_TRUE(held.cancel);
    ASSERT_EQ(handler.heldRequests(), 1U);
    held.cancel(RelayHandler::HoldEnd::Free);
    EXPECT_EQ(handler.heldRequests(), 0U);
    EXPECT_EQ(timers.running(), 0U);
    command("next", pin, key);
    advance(30s);
    EXPECT_EQ(*held.answers, 0);
    held.cancel(RelayHandler::HoldEnd::Free);  // twice, and after the end: nothing
    // The freed read does not keep the room alive: it ends 30 minutes after the last use.
    advance(30min);
    EXPECT_EQ(poll(pin).status, 404U);
}

// A room holds kMaxHeldReadsPerRoom log reads: past them a read by PIN alone is refused, and
// one with the room's key (its own receiver) takes the place of the longest-held PIN-only read.
TEST_F(RelayHandlerTest, ARoomHoldsFewReadsAndItsKeyOutranksThePinAlone) {
    const auto [pin, key] = create();
    const std::string target = "/api/room?room=" + pin + "&after=0&wait=25";
    std::vector<Pending> byPin;
    for (std::size_t i = 0; i < kMaxHeldReadsPerRoom; ++i) byPin.push_back(startRead(target));
    ASSERT_EQ(handler.heldRequests(), kMaxHeldReadsPerRoom);
    const auto refused = [](const Pending& read) {
        return *read.response && (*read.response)->status == 429U &&
               (*read.response)->retryAfterSeconds == kHeldRetryAfterSeconds;
    };

    const Pending oneMoreByPin = startRead(target);
    EXPECT_TRUE(refused(oneMoreByPin)) << "answered at once, 429 with Retry-After";

    std::vector<Pending> byKey;
    for (std::size_t i = 0; i < kMaxHeldReadsPerRoom; ++i) {
        SCOPED_TRACE(i);
        byKey.push_back(startRead(target, key));
        EXPECT_FALSE(*byKey.back().response) << "the receiver's read is held";
        EXPECT_TRUE(refused(byPin[i])) << "the longest-held PIN-only read made way";
    }
    EXPECT_EQ(handler.heldRequests(), kMaxHeldReadsPerRoom);
    EXPECT_TRUE(refused(startRead(target, key))) << "no PIN-only read is left to make way";

    // Other rooms and held command answers are not counted against this room.
    const auto [otherPin, otherKey] = create();
    const Pending elsewhere = startRead("/api/room?room=" + otherPin + "&after=0&wait=25");
    EXPECT_FALSE(*elsewhere.response);
    const Pending tap =
        startPost({{"action", "next"}, {"room", pin}, {"key", key}, {"id", "t1"}, {"wait", 5}});
    for (const Pending& read : byKey) {
        ASSERT_TRUE(*read.response) << "woken by the tap";
        EXPECT_EQ((*read.response)->status, 200U);
    }
    EXPECT_FALSE(*tap.response) << "the tap waits for its outcome";
    EXPECT_EQ(handler.heldRequests(), 2U) << "the tap and the other room's read";
}

// A phone's read that names what it saw (`seen`) is held until what it would answer differs:
// woken by the room's changes, and by the end of a receiver's mark, which nothing tells.
TEST_F(RelayHandlerTest, APhonesHeldReadIsAnsweredWhenWhatItSawChanges) {
    struct Case {
        const char* name;
        // Before the phone's held read: whether the room's receiver holds its read.
        bool receiverHolds;
        // What happens while the phone's read is held; `until` how long after it, if at all,
        // the read is answered (none: only when its wait of 5 s is up).
        std::function<void(const std::string& pin, const std::string& key, Pending& receiver)>
            change;
        std::optional<std::chrono::milliseconds> until;
        std::vector<std::pair<const char*, Json>> fields;  // of the answer
    };
    const auto post = [&](const Json& body) { return send("POST", "/api/room", body.dump()); };
    const Case cases[] = {
        {"a command",
         true,
         [&](const std::string& pin, const std::string& key, Pending&) {
             command("next", pin, key);
         },
         0ms,
         {{"state", {{"seq", 2}, {"slide", 3}, {"blackout", false}}}, {"following", true}}},
        // The phone's read carries no outcome: woken, it finds nothing new and waits on.
        {"an outcome",
         true,
         [&](const std::string& pin, const std::string& key, Pending&) {
             post({{"action", "outcome"},
                   {"room", pin},
                   {"key", key},
                   {"outcomes", {{{"seq", 1}, {"pressed", true}}}}});
         },
         std::nullopt,
         {{"state", {{"seq", 1}, {"slide", 2}, {"blackout", false}}}}},
        {"the key profile",
         true,
         [&](const std::string& pin, const std::string& key, Pending&) {
             post({{"action", "keys"}, {"room", pin}, {"key", key}, {"keys", "pages"}});
         },
         0ms,
         {{"keys", "pages"}}},
        {"the slide number",
         true,
         [&](const std::string& pin, const std::string& key, Pending&) {
             post({{"action", "slide"},
                   {"room", pin},
                   {"key", key},
                   {"slide", {{"number", 2}, {"count", 9}}}});
         },
         0ms,
         {{"slideNumber", {{"number", 2}, {"count", 9}}}}},
        // Forgetting a number never told changes nothing the phone saw.
        {"no slide number, again",
         true,
         [&](const std::string& pin, const std::string& key, Pending&) {
             post({{"action", "slide"}, {"room", pin}, {"key", key}, {"slide", nullptr}});
         },
         std::nullopt,
         {{"following", true}}},
        {"the receiver's connection closing",
         true,
         [&](const std::string&, const std::string&, Pending& receiver) {
             receiver.cancel(RelayHandler::HoldEnd::Free);
         },
         0ms,
         {{"following", false}}},
        // A receiver's poll marks the room for 2 s: the read is answered at that end (and the
        // store's clock past it), not when its wait is up.
        {"following ending",
         false,
         [&](const std::string&, const std::string&, Pending&) {},
         2020ms,
         {{"following", false}}},
        {"nothing",
         true,
         [&](const std::string&, const std::string&, Pending&) {},
         std::nullopt,
         {{"following", true}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto [pin, key] = create();
        const std::string room = "/api/room?room=" + pin;
        ASSERT_EQ(command("next", pin, key).status, 200U);
        Pending receiver;
        if (test.receiverHolds) {
            receiver = startRead(room + "&after=1&wait=5", key);
        } else {
            read(room + "&after=1", key);
        }
        const Json seen = Json::parse(read(room + "&phone=1", key).body);
        const std::string target = room + "&phone=1&seen=" + seen.at("seen").get<std::string>();
        const Pending phone = startRead(target + "&wait=5", key);
        EXPECT_FALSE(*phone.response) << "nothing changed yet";
        test.change(pin, key, receiver);
        std::chrono::milliseconds waited{0};
        if (test.until) {
            advance(*test.until - std::min(*test.until, 1ms));
            waited += *test.until - std::min(*test.until, 1ms);
            if (test.until->count() > 0) {
                EXPECT_FALSE(*phone.response) << "not before";
                advance(1ms);
                waited += 1ms;
            }
        } else {
            advance(4999ms);
            EXPECT_FALSE(*phone.response) << "held for its whole wait";
            advance(1ms);
            waited += 5s;
        }
        ASSERT_TRUE(*phone.response);
        EXPECT_EQ(*phone.answers, 1);
        ASSERT_EQ((*phone.response)->status, 200U);
        const Json body = Json::parse((*phone.response)->body);
        for (const auto& [field, value] : test.fields) EXPECT_EQ(body.at(field), value) << field;
        EXPECT_EQ(body.at("seen") == seen.at("seen"), !test.until)
            << "a new `seen` exactly when something changed";
        EXPECT_EQ(body.at("seen").get<std::string>().size(), 16U);
        if (receiver.cancel) receiver.cancel(RelayHandler::HoldEnd::Free);
        advance(10s);
        EXPECT_EQ(handler.heldRequests(), 0U);
        EXPECT_EQ(timers.running(), 0U);
    }

    // What the phone names is compared as given: anything else is answered at once, and so is a
    // read that asks for no wait.
    const auto [pin, key] = create();
    const std::string room = "/api/room?room=" + pin + "&phone=1";
    for (const std::string& target :
         {room + "&seen=&wait=5", room + "&seen=0123&wait=5",
          room + "&seen=" + Json::parse(read(room, key).body).at("seen").get<std::string>() +
              "&wait=0"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(read(target, key).status, 200U);
    }
}

// A phone's held reads count against their room's cap; they never take a receiver's place and
// make way for the receiver's read, answered with what is known (the phone reads again) rather
// than refused, as is a phone's read over the cap.
TEST_F(RelayHandlerTest, PhonesHeldReadsNeverCrowdOutTheReceivers) {
    const auto [pin, key] = create();
    const std::string room = "/api/room?room=" + pin;
    const std::string seen =
        Json::parse(read(room + "&phone=1", key).body).at("seen").get<std::string>();
    const std::string phoneTarget = room + "&phone=1&seen=" + seen + "&wait=5";
    std::vector<Pending> phones;
    for (std::size_t i = 0; i < kMaxHeldPhoneReadsPerRoom; ++i) {
        phones.push_back(startRead(phoneTarget, key));
    }
    ASSERT_EQ(handler.heldRequests(), kMaxHeldPhoneReadsPerRoom);
    const Pending onePhoneMore = startRead(phoneTarget, key);
    ASSERT_TRUE(*onePhoneMore.response) << "over the phones' cap: answered at once";
    EXPECT_EQ((*onePhoneMore.response)->status, 200U);
    EXPECT_EQ(Json::parse((*onePhoneMore.response)->body).at("seen"), seen);

    // Receivers by PIN fill the rest; then a phone's read displaces none of them.
    const std::string receiverTarget = room + "&after=0&wait=5";
    std::vector<Pending> byPin;
    for (std::size_t i = kMaxHeldPhoneReadsPerRoom; i < kMaxHeldReadsPerRoom; ++i) {
        byPin.push_back(startRead(receiverTarget));
    }
    ASSERT_EQ(handler.heldRequests(), kMaxHeldReadsPerRoom);
    phones.front().cancel(RelayHandler::HoldEnd::Free);
    const Pending receiverByPin = startRead(receiverTarget);
    EXPECT_FALSE(*receiverByPin.response) << "the freed place";
    const Pending phoneNow = startRead(phoneTarget, key);
    ASSERT_TRUE(*phoneNow.response) << "the room is full: answered at once";
    EXPECT_EQ((*phoneNow.response)->status, 200U);
    for (const Pending& read : byPin) EXPECT_FALSE(*read.response) << "no receiver made way";

    // The room's own receiver: PIN-only reads make way first (refused), then phones' reads
    // (answered 200 with what is known).
    const std::size_t pinOnly = byPin.size() + 1;
    std::vector<Pending> keyed;
    for (std::size_t i = 0; i < kMaxHeldReadsPerRoom; ++i) {
        SCOPED_TRACE(i);
        keyed.push_back(startRead(receiverTarget, key));
        EXPECT_FALSE(*keyed.back().response) << "the receiver's read is held";
    }
    for (const Pending& read : byPin) {
        ASSERT_TRUE(*read.response);
        EXPECT_EQ((*read.response)->status, 429U);
    }
    ASSERT_TRUE(*receiverByPin.response);
    EXPECT_EQ((*receiverByPin.response)->status, 429U);
    for (std::size_t i = 1; i < phones.size(); ++i) {
        ASSERT_TRUE(*phones[i].response) << i;
        EXPECT_EQ((*phones[i].response)->status, 200U);
        EXPECT_EQ(*phones[i].answers, 1);
    }
    EXPECT_EQ(pinOnly + phones.size() - 1, kMaxHeldReadsPerRoom);
    EXPECT_EQ(handler.heldRequests(), kMaxHeldReadsPerRoom);
    ASSERT_TRUE(*startRead(phoneTarget, key).response) << "still not held";
    advance(10s);
    EXPECT_EQ(timers.running(), 0U);
}

TEST_F(RelayHandlerTest, AWaitingCommandIsAnsweredWithItsOutcome) {
    const auto made = create();
    const std::string pin = made.first;
    const std::string key = made.second;
    const auto outcome = [&](std::int64_t seq, bool pressed, const std::string& reason = {}) {
        Json entry = {{"seq", seq}, {"pressed", pressed}};
        if (!reason.empty()) entry["reason"] = reason;
        return send(
            "POST", "/api/room",
            Json{{"action", "outcome"}, {"room", pin}, {"key", key}, {"outcomes", {entry}}}.dump());
    };
    const Json tap = {{"action", "next"}, {"room", pin}, {"key", key}, {"wait", 5}};

    // No receiver follows the room: answered at once.
    const Pending unfollowed = startPost(tap);
    ASSERT_TRUE(*unfollowed.response);
    EXPECT_EQ(Json::parse((*unfollowed.response)->body).at("following"), false);

    // A receiver without the key (joined by PIN) reports no outcomes: nothing is waited for.
    ASSERT_EQ(poll(pin).status, 200U);
    const Pending joined = startPost(tap);
    ASSERT_TRUE(*joined.response);
    EXPECT_EQ(Json::parse((*joined.response)->body).at("following"), false);
    EXPECT_EQ(Json::parse((*joined.response)->body).at("joined"), true);

    // The room's own receiver reads: followed for 2 s.
    ASSERT_EQ(read("/api/room?room=" + pin, key).status, 200U);
    const Pending pressed = startPost(tap);
    ASSERT_FALSE(*pressed.response);
    outcome(1, true);  // an earlier command's outcome: no answer for this one
    EXPECT_FALSE(*pressed.response);
    outcome(3, true);
    ASSERT_TRUE(*pressed.response);
    EXPECT_EQ((*pressed.response)->body,
              R"({"state":{"seq":3,"slide":4,"blackout":false},"log":256,)"
              R"("command":{"seq":3,"action":"next"},"outcome":{"pressed":true},)"
              R"("following":true,"joined":true})");

    const Pending refused = startPost(tap);
    outcome(4, false, "Grant keyboard access first");
    ASSERT_TRUE(*refused.response);
    EXPECT_EQ(Json::parse((*refused.response)->body).at("outcome"),
              (Json{{"pressed", false}, {"reason", "Grant keyboard access first"}}));

    // No outcome within the wait: answered without one.
    const Pending unanswered = startPost(
        {{"action", "blackout"}, {"room", pin}, {"key", key}, {"id", "late"}, {"wait", 1.5}});
    advance(1499ms);
    EXPECT_FALSE(*unanswered.response);
    advance(1ms);
    ASSERT_TRUE(*unanswered.response);
    EXPECT_EQ(Json::parse((*unanswered.response)->body).at("outcome"), nullptr);
    EXPECT_EQ(handler.heldRequests(), 0U);
    EXPECT_EQ(*unanswered.answers, 1);
}

// A room that ends (idle or at its lifetime) while a read or a command answer is held on it:
// answered with the 404 of any missing room at the room's end, long before the wait is up.
TEST_F(RelayHandlerTest, AHoldOnARoomThatEndsIsAnswered404AtItsEnd) {
    struct Case {
        const char* name;
        std::chrono::seconds idle;
        std::chrono::seconds lifetime;
        std::chrono::seconds holdAt;  // after the room's creation
        bool command;                 // a phone's command that waits, else a receiver's read
        std::chrono::seconds end;     // the room's end, after its creation
    };
    const Case cases[] = {
        {"a read, at the lifetime", 30min, 60s, 57s, false, 60s},
        {"a read, idle", 3s, 12h, 0s, false, 3s},
        {"a command, at the lifetime", 30min, 62s, 59s, true, 62s},
        {"a command, idle", 3s, 12h, 0s, true, 3s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits ending;
        ending.roomIdle = c.idle;
        ending.roomLifetime = c.lifetime;
        MemoryRoomStore endingStore{ending, [this] { return now; }};
        const RelayHandler endingHandler{{kOrigin, kOwnOrigin, {}, 60}, endingStore, timers};
        const auto ask = [&](RelayRequest request) {
            Pending pending;
            pending.cancel = endingHandler.handle(
                request, [response = pending.response, answers = pending.answers](RelayResponse r) {
                    *response = std::move(r);
                    ++*answers;
                });
            return pending;
        };
        const Pending made = ask({"POST", "/api/room", kOrigin, std::nullopt, std::nullopt,
                                  "198.51.100.7", std::string(kCloudCreateBody)});
        ASSERT_TRUE(*made.response);
        const Json room = Json::parse((*made.response)->body);
        const std::string pin = room.at("room").get<std::string>();
        const std::string key = room.at("key").get<std::string>();
        advance(c.holdAt);

        Pending held;
        if (c.command) {
            // Followed by a receiver's poll, so the command waits for its outcome.
            ASSERT_EQ(*ask({"GET",
                            "/api/room?room=" + pin,
                            std::nullopt,
                            std::nullopt,
                            key,
                            "198.51.100.7",
                            {}})
                           .answers,
                      1);
            held = ask({"POST", "/api/room", kOrigin, std::nullopt, std::nullopt, "198.51.100.7",
                        Json{{"action", "next"}, {"room", pin}, {"key", key}, {"wait", 5}}.dump()});
        } else {
            held = ask({"GET",
                        "/api/room?room=" + pin + "&after=0&wait=5",
                        std::nullopt,
                        std::nullopt,
                        key,
                        "198.51.100.7",
                        {}});
        }
        advance(c.end - c.holdAt - 1ms);
        ASSERT_FALSE(*held.response) << "not before the room's end";
        advance(1s);
        ASSERT_TRUE(*held.response) << "answered within a second of the room's end";
        EXPECT_EQ((*held.response)->status, 404U);
        EXPECT_EQ((*held.response)->body, R"({"error":"not found"})");
        EXPECT_EQ(endingHandler.heldRequests(), 0U);
        advance(30s);
        EXPECT_EQ(*held.answers, 1);
        EXPECT_EQ(timers.running(), 0U) << "every timer of the hold stopped";
    }
}

// A hold that asks again when its room was due to end, but finds it used since (its end moved
// on), keeps waiting and is answered as any other when its wait is up.
TEST_F(RelayHandlerTest, AHoldOnARoomUsedSinceItsDueEndWaitsOn) {
    RelayLimits ending;
    ending.roomIdle = 4s;
    MemoryRoomStore endingStore{ending, [this] { return now; }};
    const RelayHandler endingHandler{{kOrigin, kOwnOrigin, {}, 60}, endingStore, timers};
    const auto ask = [&](const RelayRequest& request, std::optional<RelayResponse>& answer) {
        endingHandler.handle(request, [&answer](RelayResponse r) { answer = std::move(r); });
    };
    std::optional<RelayResponse> made;
    ask({"POST", "/api/room", kOrigin, std::nullopt, std::nullopt, "198.51.100.7",
         std::string(kCloudCreateBody)},
        made);
    ASSERT_TRUE(made);
    const Json room = Json::parse(made->body);
    const std::string pin = room.at("room").get<std::string>();
    const std::string key = room.at("key").get<std::string>();

    // A read with the room's key.
    const auto read = [&](const std::string& target, std::optional<RelayResponse>& answer) {
        ask({"GET", target, std::nullopt, std::nullopt, key, "198.51.100.7", {}}, answer);
    };
    std::optional<RelayResponse> answer;
    read("/api/room?room=" + pin + "&after=0&wait=5", answer);
    ASSERT_FALSE(answer);
    advance(3s);
    // The phone's state read uses the room and wakes no hold.
    std::optional<RelayResponse> phone;
    read("/api/room?room=" + pin + "&phone=1", phone);
    ASSERT_TRUE(phone);
    ASSERT_EQ(phone->status, 200U);
    advance(1999ms);  // past the first due end
    EXPECT_FALSE(answer) << "the room lives on";
    EXPECT_EQ(endingHandler.heldRequests(), 1U);
    advance(1ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200U);
    EXPECT_EQ(Json::parse(answer->body).at("commands"), Json::array());
    EXPECT_EQ(timers.running(), 0U);
}

// The receiver that made a room opens it again with its PIN and key once the relay lost it:
// answered as a create; a live PIN is taken, a key the relay did not make is not found.
TEST_F(RelayHandlerTest, ARoomIsReopenedByItsReceiverAsACreate) {
    // Named copies, not a structured binding: the lambda below captures them.
    const std::pair<std::string, std::string> created = create();
    const std::string& pin = created.first;
    const std::string& key = created.second;
    const auto reopen = [&](const std::string& withKey) {
        return send(
            "POST", "/api/room",
            Json{{"action", "create"}, {"total", 120}, {"room", pin}, {"key", withKey}}.dump());
    };
    const RelayResponse taken = reopen(key);
    EXPECT_EQ(taken.status, 409U);
    EXPECT_EQ(taken.body, R"({"error":"room taken"})");
    ASSERT_EQ(command("next", pin, key).status, 200U);
    advance(31min);  // the room ended
    std::string wrong = key;
    wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
    const RelayResponse forged = reopen(wrong);
    EXPECT_EQ(forged.status, 404U);
    EXPECT_EQ(forged.body, R"({"error":"not found"})");
    const RelayResponse again = reopen(key);
    ASSERT_EQ(again.status, 200U) << again.body;
    EXPECT_EQ(again.body, R"({"room":")" + pin + R"(","pairUrl":")" + kOrigin + "/?room=" + pin +
                              "#k=" + key + R"(","key":")" + key + R"("})");
    EXPECT_EQ(parseCloudStateReply(poll(pin).body), (CloudState{0, 1, false})) << "fresh";
}

// A store whose commands' fate is unknown (sent to the store, no answer in time).
class UnknownFateStore final : public RoomStore {
public:
    void setChangeListener(ChangeListener) override {}
    std::int64_t keptCommands() const override { return kRoomLogCommands; }
    void createRoom(const std::string&, std::int64_t,
                    std::function<void(CreatedRoom)> done) override {
        done({StoreStatus::Full, {}, {}});
    }
    void readRoom(const RoomRead&, std::function<void(RoomReply)> done) override { done({}); }
    void commandRoom(const RoomCommand&, std::function<void(CommandReply)> done) override {
        CommandReply reply;
        reply.status = StoreStatus::Unknown;
        done(reply);
    }
    void reportOutcomes(const OutcomeReport&, std::function<void(StoreStatus)> done) override {
        done(StoreStatus::Unavailable);
    }
    void reopenRoom(const std::string&, std::int64_t, const std::string&, const std::string&,
                    std::function<void(CreatedRoom)> done) override {
        done(CreatedRoom{StoreStatus::Unknown, {}, {}});
    }
    void setKeyProfile(const std::string&, const std::string&, const std::string&,
                       const std::string&, std::function<void(StoreStatus)> done) override {
        done(StoreStatus::Unknown);
    }
    void setSlideNumber(const std::string&, const std::string&, const std::string&,
                        const std::optional<SlideNumber>&,
                        std::function<void(StoreStatus)> done) override {
        done(StoreStatus::Unknown);
    }
    void checkHealth(std::function<void(bool)> done) override { done(false); }
};

TEST(RelayHandlerStoreFailures, EachFailureHasItsAnswer) {
    UnknownFateStore store;
    test::ManualTimers timers;
    const RelayHandler handler({kOrigin, kOwnOrigin, {}, 60}, store, timers);
    const auto send = [&](const std::string& method, const std::string& target,
                          const std::string& body) {
        RelayResponse answer;
        handler.handle(
            {method, target, std::nullopt, std::nullopt, std::nullopt, "192.0.2.1", body},
            [&](RelayResponse r) { answer = std::move(r); });
        return answer;
    };
    // Left without its closing brace, so that each case can add fields before closing it.
    const std::string command = R"({"action":"next","room":"AB12CD","key":"k")";
    // The requests are sent while this table is built, in its order. A command whose fate is
    // unknown gets 504, and its id back when it had one, as it may have been applied; naming a
    // wait does not hold it. The other failures are 503, told apart by their text.
    const std::pair<RelayResponse, std::pair<unsigned, std::string>> cases[] = {
        {send("POST", "/api/room", command + R"(,"id":"tap-9"})"),
         {504, R"({"error":"store timeout","id":"tap-9"})"}},
        {send("POST", "/api/room", command + "}"), {504, R"({"error":"store timeout"})"}},
        {send("POST", "/api/room", command + R"(,"id":"tap-9","wait":5})"),
         {504, R"({"error":"store timeout","id":"tap-9"})"}},
        {send("GET", "/api/room?room=AB12CD", ""), {503, R"({"error":"store unavailable"})"}},
        {send("POST", "/api/room",
              R"({"action":"outcome","room":"AB12CD","key":"k","outcomes":[]})"),
         {503, R"({"error":"store unavailable"})"}},
        {send("POST", "/api/room", std::string(kCloudCreateBody)),
         {503, R"({"error":"relay full"})"}},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(expected.second);
        EXPECT_EQ(answer.status, expected.first);
        EXPECT_EQ(answer.body, expected.second);
    }
}

TEST_F(RelayHandlerTest, TheRoomsKeyPassesTheMissLimitAndRefusedReadsKeepTheRoomAlive) {
    const auto [pin, key] = create();
    const std::string nat = "203.0.113.50";  // many clients behind one address
    // Ten PINs asked twice: a repeated miss counts again, so the address reaches its 20.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(poll("ZZZZZ" + std::to_string(i % 10), nat).status, 404U);
    const std::string room = "/api/room?room=" + pin;
    EXPECT_EQ(read(room, std::nullopt, nat).status, 429U);
    EXPECT_EQ(read(room, key + "x", nat).status, 429U);
    // The right key goes through where no key and a wrong one get 429, so a stranger's misses
    // cannot shut the room's own devices out of an address they share.
    EXPECT_EQ(read(room, key, nat).status, 200U) << "the room's own receiver";
    EXPECT_EQ(read(room + "&after=0", key, nat).status, 200U);
    EXPECT_EQ(read(room + "&phone=1", key, nat).status, 200U) << "the room's phone";
    EXPECT_EQ(command("next", pin, key, nat).status, 200U);
    // From another address, below the limit: the same read without a key would get 200, yet a
    // wrong key makes it a 404.
    EXPECT_EQ(read(room, "wrong", "198.51.100.99").status, 404U) << "a wrong key is a miss";

    // Reads refused for the limit still count as uses of a live room.
    for (int minute = 0; minute < 3; ++minute) {
        // Below the 30 minutes a room may stay idle, but long enough to open a new miss window,
        // which is why the 20 misses are made again each round. Had the refused read not counted
        // as a use, the room would be gone at 30 minutes, before the second round.
        advance(25min);
        for (int i = 0; i < 20; ++i) poll("ZZZZZ" + std::to_string(i % 10), nat);
        ASSERT_EQ(poll(pin, nat).status, 429U);
    }
    EXPECT_EQ(poll(pin).status, 200U) << "75 minutes on, kept alive by refused reads";
}

// Following means the room's own receiver (its reads carry the key) reads it now or read it
// moments ago: for the hold and 2 s after the answer, ended at once when the last held read's
// connection closes. Reads without the key give "joined" for the same spans, never "following".
TEST_F(RelayHandlerTest, AReceiversReadMarksTheRoomFollowedForTheHoldAndTwoSeconds) {
    const auto made = create();
    const std::string pin = made.first;
    const std::string key = made.second;
    const std::string room = "/api/room?room=" + pin;
    const auto marks = [&] {
        const Json body = Json::parse(read(room + "&phone=1", key).body);
        return std::pair{body.at("following").get<bool>(), body.at("joined").get<bool>()};
    };
    using Marks = std::pair<bool, bool>;
    EXPECT_EQ(marks(), (Marks{false, false}));
    read(room, key);
    advance(1999ms);
    EXPECT_EQ(marks(), (Marks{true, false}));
    advance(1ms);
    EXPECT_EQ(marks(), (Marks{false, false}));

    poll(pin);  // no key: a receiver joined by PIN, or anyone with the PIN
    EXPECT_EQ(marks(), (Marks{false, true}));
    advance(2s);
    EXPECT_EQ(marks(), (Marks{false, false}));

    // A held read: the hold (capped at 5 s) and 2 s after its answer.
    const Pending held = startRead(room + "&after=0&wait=10", key);
    advance(5s);
    ASSERT_TRUE(*held.response);
    advance(1999ms);
    EXPECT_EQ(marks(), (Marks{true, false}));
    advance(1ms);
    EXPECT_EQ(marks(), (Marks{false, false}));

    // Answered early by a command: 2 s after that answer, not after the hold it asked for.
    const Pending woken = startRead(room + "&after=0&wait=5", key);
    advance(1s);
    ASSERT_EQ(command("next", pin, key).status, 200U);
    ASSERT_TRUE(*woken.response);
    advance(1999ms);
    EXPECT_EQ(marks(), (Marks{true, false}));
    advance(1ms);
    EXPECT_EQ(marks(), (Marks{false, false}));

    // The connection of the last held read closes (the receiver quit or crashed): at once. One
    // of an earlier read closing while a later one waits changes nothing.
    const Pending first = startRead(room + "&after=1&wait=5", key);
    const Pending second = startRead(room + "&after=1&wait=5", key);
    const Pending joinedRead = startRead(room + "&after=1&wait=5");
    advance(1s);
    EXPECT_EQ(marks(), (Marks{true, true}));
    first.cancel(RelayHandler::HoldEnd::Free);
    EXPECT_EQ(marks(), (Marks{true, true}));
    second.cancel(RelayHandler::HoldEnd::Free);
    EXPECT_EQ(marks(), (Marks{false, true}));
    joinedRead.cancel(RelayHandler::HoldEnd::Free);
    EXPECT_EQ(marks(), (Marks{false, false}));
    EXPECT_EQ(handler.heldRequests(), 0U);

    // A held read whose client half-closed (or closed: the server cannot tell) is answered
    // now, and its mark ends at once as on a close.
    const Pending halfClosed = startRead(room + "&after=1&wait=5", key);
    advance(1s);
    EXPECT_EQ(marks(), (Marks{true, false}));
    halfClosed.cancel(RelayHandler::HoldEnd::AnswerNow);
    ASSERT_TRUE(*halfClosed.response);
    EXPECT_EQ(Json::parse((*halfClosed.response)->body).at("commands"), Json::array());
    EXPECT_EQ(marks(), (Marks{false, false}));
    EXPECT_EQ(handler.heldRequests(), 0U);
}

// A command is to be pressed within its deadline (3 s) of the relay's receipt. One that no
// receiver acknowledged by then and the acknowledgement's trip (1 s) gets the late outcome,
// which answers its held command; an acknowledged one waits for the receiver's report.
TEST_F(RelayHandlerTest, ACommandNoReceiverTookInTimeIsAnsweredLate) {
    const auto [pin, key] = create();
    const std::string room = "/api/room?room=" + pin;
    const Json tap = {{"action", "next"}, {"room", pin}, {"key", key}, {"wait", 5}};
    // The receiver's held read took the command, then its path died: nothing acknowledges it.
    const Pending held = startRead(room + "&after=0&wait=5", key);
    Json first = tap;
    first["id"] = "lost";
    const Pending lost = startPost(first);
    ASSERT_TRUE(*held.response);
    ASSERT_FALSE(*lost.response);
    advance(3999ms);
    EXPECT_FALSE(*lost.response);
    advance(21ms);
    ASSERT_TRUE(*lost.response) << "answered just after its deadline and the trip";
    EXPECT_EQ(Json::parse((*lost.response)->body).at("outcome"),
              (Json{{"pressed", false}, {"reason", "the receiver did not take it in time"}}));
    EXPECT_EQ(timers.running(), 0U);

    // A receiver that reads again past the command has it: its own report is the outcome.
    const Pending again = startRead(room + "&after=1&wait=5", key);
    const Pending taken = startPost(tap);
    ASSERT_TRUE(*again.response);
    EXPECT_EQ(Json::parse((*again.response)->body).at("commands").at(0).at("left"), 3000);
    const Pending next = startRead(room + "&after=2&wait=5", key);
    advance(4500ms);
    EXPECT_FALSE(*taken.response) << "acknowledged: no late outcome";
    ASSERT_EQ(send("POST", "/api/room",
                   Json{{"action", "outcome"},
                        {"room", pin},
                        {"key", key},
                        {"outcomes", {{{"seq", 2}, {"pressed", true}}}}}
                       .dump())
                  .status,
              200U);
    ASSERT_TRUE(*taken.response);
    EXPECT_EQ(Json::parse((*taken.response)->body).at("outcome"), (Json{{"pressed", true}}));
    // The late outcome is never overwritten by a report that comes after it; the phone's retry
    // of that tap learns it.
    send("POST", "/api/room",
         Json{{"action", "outcome"},
              {"room", pin},
              {"key", key},
              {"outcomes", {{{"seq", 1}, {"pressed", true}}}}}
             .dump());
    Json retry = tap;
    retry["id"] = "lost";
    retry["wait"] = 0;
    EXPECT_EQ(Json::parse(send("POST", "/api/room", retry.dump()).body).at("outcome"),
              (Json{{"pressed", false}, {"reason", "the receiver did not take it in time"}}));
    EXPECT_EQ(Json::parse(read(room + "&after=0", key).body).at("commands").at(0).at("left"), 0);
    next.cancel(RelayHandler::HoldEnd::Free);
}

}  // namespace
}  // namespace lecternix::relay
