#include "relay/relay_handler.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_protocol.h"
#include "relay/memory_room_store.h"

namespace lecternix::relay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kOrigin[] = "https://relay.example.org";
constexpr char kOwnOrigin[] = "http://127.0.0.1:8800";

// The handler over a memory store whose clock the test moves.
class RelayHandlerTest : public ::testing::Test {
protected:
    RelayResponse send(const std::string& method, const std::string& target,
                       const std::string& body = {}, std::optional<std::string> origin = kOrigin,
                       const std::string& peer = "198.51.100.7") {
        RelayRequest request{method, target, std::move(origin), std::nullopt, peer, body};
        std::optional<RelayResponse> response;
        handler.handle(request, [&](RelayResponse r) { response = std::move(r); });
        EXPECT_TRUE(response) << "the memory store answers at once";
        return response.value_or(RelayResponse{0, {}, {}, 0});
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

    MemoryRoomStore::Clock::time_point now{};
    RelayLimits limits;
    MemoryRoomStore store{limits, [this] { return now; }};
    RelayHandler handler{{kOrigin, kOwnOrigin, {}, 60}, store};
};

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
    EXPECT_EQ(*state, (CloudState{0, 1, false}));
}

TEST_F(RelayHandlerTest, CommandsChangeThePolledStateInOrder) {
    const auto [pin, key] = create();
    struct Step {
        const char* action;
        CloudState state;
    };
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
    const RelayResponse wrongKey = command("next", pin, key.substr(1) + "A");
    const RelayResponse noRoom = command("next", pin == "AAAAAA" ? "BBBBBB" : "AAAAAA", key);
    const RelayResponse noKey =
        send("POST", "/api/room", Json{{"action", "next"}, {"room", pin}}.dump());
    for (const RelayResponse& answer : {wrongKey, noRoom, noKey}) {
        EXPECT_EQ(answer.status, 404U);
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
        {"POST", "/api/room", R"({"action":"esc","room":"AB12CD","key":"k"})", 400},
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
    const std::pair<std::optional<std::string>, unsigned> cases[] = {
        {std::nullopt, 200},
        {kOrigin, 200},
        {kOwnOrigin, 200},
        {"https://evil.example", 403},
        {"null", 403},
        {std::string(kOrigin) + "/", 403},
        {"http://relay.example.org", 403},
    };
    for (const auto& [origin, status] : cases) {
        SCOPED_TRACE(origin.value_or("(none)"));
        EXPECT_EQ(send("POST", "/api/room", std::string(kCloudCreateBody), origin).status, status);
    }
    EXPECT_EQ(send("GET", "/healthz", {}, "https://evil.example").status, 403U);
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
    now += 61s;
    create("203.0.113.1");
}

TEST_F(RelayHandlerTest, MissesAreLimitedPerAddressAndHoldUpGuesses) {
    const auto [pin, key] = create();
    const std::string prober = "203.0.113.9";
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
    for (int i = 0; i < 50; ++i) ASSERT_EQ(poll(pin).status, 200U);
}

TEST_F(RelayHandlerTest, RoomsEndAfterIdleTimeAndAfterTheirLifetime) {
    const auto [idle, idleKey] = create();
    const auto [busy, busyKey] = create();
    now += 29min;
    ASSERT_EQ(poll(busy).status, 200U);  // a poll is a use
    now += 2min;
    EXPECT_EQ(poll(idle).status, 404U);
    EXPECT_EQ(command("next", idle, idleKey).status, 404U);
    EXPECT_EQ(poll(busy).status, 200U);
    // Kept busy, it still ends twelve hours after creation.
    const MemoryRoomStore::Clock::time_point created{};
    while (now + 20min < created + 12h) {
        now += 20min;
        ASSERT_EQ(command("next", busy, busyKey).status, 200U);
    }
    now = created + 12h;
    EXPECT_EQ(poll(busy).status, 404U);
    EXPECT_EQ(store.liveRooms(), 0U);
}

TEST_F(RelayHandlerTest, ForwardedAddressesCountOnlyBehindTrustedProxies) {
    RelayHandler proxied({kOrigin, kOwnOrigin, {*AddressRange::parse("127.0.0.1")}, 60}, store);
    const auto createVia = [&](const RelayHandler& h, const char* peer, const char* forwarded) {
        RelayRequest request{"POST",  "/api/room",
                             kOrigin, std::string(forwarded),
                             peer,    std::string(kCloudCreateBody)};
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
    EXPECT_EQ(createVia(handler, "192.0.2.200", "192.0.2.202"), 429U);
}

}  // namespace
}  // namespace lecternix::relay
