#include "lan/lan_http_server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command.h"
#include "support/fakes.h"

namespace lecternix {
namespace {

using testing::FakeTrust;
using testing::ManualExecutor;

// Every answer, byte for byte.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Bad Request";
const std::string kInvalidUrl =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Invalid URL";
const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":false,"error":"Invalid key"})";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Not Found";
const std::string kUnknownCmd =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 34\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":false,"error":"Unknown cmd"})";
const std::string kInfoTrusted =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 79\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"arrows"})";
const std::string kInfoUntrusted =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":false,"keys":"arrows"})";
const std::string kInfoPages =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 78\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"pages"})";
const std::string kEchoNext =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"next"})";
const std::string kEchoPrev =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"prev"})";
const std::string kEchoBlackout =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"blackout"})";
const std::string kEchoEsc =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"esc"})";
const std::string kPreflight =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n";

// Stands for the handset page answer, whose head depends on the embedded page.
const std::string kPage = "<handset page>";

std::string pageResponse() {
    const std::string_view page = LanHttpServer::mobileHandsetHtml();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) +
           "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: "
           "close\r\n\r\n" +
           std::string(page);
}

// Replaces "{k}" with the token, "{k+}" with the token and one more character and "{k-}" with
// the token less its last character.
std::string withToken(std::string text, const std::string& token) {
    const std::pair<std::string, std::string> marks[] = {
        {"{k+}", token + "a"}, {"{k-}", token.substr(0, token.size() - 1)}, {"{k}", token}};
    for (const auto& [mark, value] : marks) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), value);
            at += value.size();
        }
    }
    return text;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server->setOnCommand([this](const std::string& command) { handed.push_back(command); });
    }

    std::string route(const std::string& request) {
        return server->routeRequest(withToken(request, server->token()));
    }

    ManualExecutor executor;
    FakeTrust trust{true};
    std::shared_ptr<LanHttpServer> server = std::make_shared<LanHttpServer>(executor, trust);
    std::vector<std::string> handed;
};

TEST_F(RouterTest, AnswersEachRequestWithItsExactResponse) {
    struct Case {
        std::string request;
        const std::string& expected;
        std::vector<std::string> handedOver = {};
    };
    const Case cases[] = {
        // Fewer than two words; only spaces cut, and only "\r\n" ends the request line.
        {"", kBadRequest},
        {"GET", kBadRequest},
        {"OPTIONS", kBadRequest},
        {"   OPTIONS   \r\nHost: x\r\n\r\n", kBadRequest},
        {"\r\nGET / HTTP/1.1", kBadRequest},
        {"GET\t/ HTTP/1.1", kForbidden},

        // The preflight needs no key and no parsable target.
        {"OPTIONS * HTTP/1.1\r\n\r\n", kPreflight},
        {"OPTIONS /%zz HTTP/1.1", kPreflight},
        {"OPTIONS /api/lan-cmd?k={k}&cmd=next HTTP/1.1", kPreflight},

        // The page: GET of "/" only, the key ignored, the protocol version optional.
        {"GET / HTTP/1.1\r\nHost: 192.168.1.20:8788\r\n\r\n", kPage},
        {"GET /", kPage},
        {"  GET    /   HTTP/1.1  \r\n", kPage},
        {"GET /?k=wrong HTTP/1.1", kPage},
        {"GET /?k={k} HTTP/1.1", kPage},
        {"GET /#top HTTP/1.1", kPage},
        {"get / HTTP/1.1", kForbidden},
        {"get /?k={k} HTTP/1.1", kNotFound},
        {"POST / HTTP/1.1", kForbidden},
        {"POST /?k={k} HTTP/1.1", kNotFound},
        {"GET ?k={k} HTTP/1.1", kNotFound},
        {"GET ?k=x HTTP/1.1", kForbidden},
        {"GET //evil.example/?k={k} HTTP/1.1", kNotFound},

        // Targets that do not parse, and escapes that do not decode to UTF-8.
        {"GET /%zz HTTP/1.1", kInvalidUrl},
        {"GET /a%4 HTTP/1.1", kInvalidUrl},
        {"GET /\xC3\xA9 HTTP/1.1", kInvalidUrl},
        {"GET /a|b HTTP/1.1", kInvalidUrl},
        {"POST /api/lan-cmd?k={k}&cmd=next\nHost: x\n\n", kInvalidUrl},
        {"GET /%FF?k={k} HTTP/1.1", kInvalidUrl},
        {"GET /%ED%A0%80?k={k} HTTP/1.1", kInvalidUrl},
        {"POST /api/lan-cmd?k={k}&cmd=%C3%28 HTTP/1.1", kInvalidUrl},
        {"POST /api/lan-cmd?%FF=1&k={k}&cmd=next HTTP/1.1", kInvalidUrl},
        {"GET /caf%C3%A9?k={k} HTTP/1.1", kNotFound},

        // The key comes before any path or method test.
        {"GET /nope HTTP/1.1", kForbidden},
        {"DELETE /api/lan-info HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k=&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k={k+}&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k={k-}&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k={k}%00&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?K={k}&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k=wrong&k={k}&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd#?k={k}&cmd=next HTTP/1.1", kForbidden},
        {"POST /api/lan-cmd?k={k}&k=wrong&cmd=next HTTP/1.1", kEchoNext, {"next"}},
        {"GET /nope?k={k} HTTP/1.1", kNotFound},
        {"GET /api/lan-info/?k={k} HTTP/1.1", kNotFound},
        {"GET /API/LAN-INFO?k={k} HTTP/1.1", kNotFound},

        // The status route, any method.
        {"GET /api/lan-info?k={k} HTTP/1.1", kInfoTrusted},
        {"POST /api/lan-info?k={k} HTTP/1.1", kInfoTrusted},
        {"OPTIONS-NOT /api/lan-info?k={k}", kInfoTrusted},

        // The command route: POST only, the four commands exactly.
        {"GET /api/lan-cmd?k={k}&cmd=next HTTP/1.1", kNotFound},
        {"post /api/lan-cmd?k={k}&cmd=next HTTP/1.1", kNotFound},
        {"POST /api/lan-cmd?k={k}&cmd=next HTTP/1.1", kEchoNext, {"next"}},
        {"POST /api/lan-cmd?k={k}&cmd=prev HTTP/1.1\r\nHost: x\r\n\r\n", kEchoPrev, {"prev"}},
        {"POST /api/lan-cmd?cmd=blackout&k={k}", kEchoBlackout, {"blackout"}},
        {"POST /api/lan-cmd?k={k}&cmd=esc#frag HTTP/1.0 extra words", kEchoEsc, {"esc"}},
        {"POST /api/lan-cmd?&&k={k}&&cmd=next& HTTP/1.1", kEchoNext, {"next"}},
        {"POST /api/lan-cmd?k={k}&cmd=NEXT HTTP/1.1", kUnknownCmd},
        {"POST /api/lan-cmd?k={k}&cmd=next%00 HTTP/1.1", kUnknownCmd},
        {"POST /api/lan-cmd?k={k}&cmd=next=1 HTTP/1.1", kUnknownCmd},
        {"POST /api/lan-cmd?k={k}&cmd=next+ HTTP/1.1", kUnknownCmd},
        {"POST /api/lan-cmd?k={k}&cmd=%20next HTTP/1.1", kUnknownCmd},
        {"POST /api/lan-cmd?k={k}&cmd=%6Eext HTTP/1.1", kEchoNext, {"next"}},
        {"POST /api/lan%2Dcmd?k={k}&cmd=esc HTTP/1.1", kEchoEsc, {"esc"}},
        {"POST /api/lan-cmd?k={k}&%63md=prev HTTP/1.1", kEchoPrev, {"prev"}},
        {"POST /api/lan-cmd?k={k}&cmd=bogus&cmd=next HTTP/1.1", kUnknownCmd},

        // The body counts only when the query gives no command.
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"esc\"}", kEchoEsc, {"esc"}},
        {"POST /api/lan-cmd?k={k}&cmd= HTTP/1.1\r\n\r\n{\"cmd\":\"esc\"}", kEchoEsc, {"esc"}},
        {"POST /api/lan-cmd?k={k}&cmd HTTP/1.1\r\n\r\n{\"cmd\":\"esc\"}", kEchoEsc, {"esc"}},
        {"POST /api/lan-cmd?k={k}&cmd=prev HTTP/1.1\r\n\r\n{\"cmd\":\"next\"}",
         kEchoPrev,
         {"prev"}},
        {"POST /api/lan-cmd?k={k}&cmd=up HTTP/1.1\r\n\r\n{\"cmd\":\"next\"}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\nContent-Type: application/json\r\n\r\n"
         " {\"x\":[1,2],\"cmd\":\"bl\\u0061ckout\"} \r\n\r\nignored",
         kEchoBlackout,
         {"blackout"}},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":1}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":null}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":[\"next\"]}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n[\"next\"]", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n\"next\"", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\ncmd=next", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"next\"", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"next\"}x", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"NEXT\"}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"\xFF\"}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1\r\nHost: x\r\n{\"cmd\":\"next\"}", kUnknownCmd},
        {"POST /api/lan-cmd?k={k} HTTP/1.1", kUnknownCmd},
        {"GET /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n{\"cmd\":\"next\"}", kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request: " + c.request);
        handed.clear();
        const std::string expected = &c.expected == &kPage ? pageResponse() : c.expected;
        EXPECT_EQ(route(c.request), expected);
        EXPECT_TRUE(handed.empty()) << "handed over while routing";
        executor.runAll();
        EXPECT_EQ(handed, c.handedOver);
    }
}

TEST_F(RouterTest, DeeplyNestedOrOversizedBodiesAreRefusedQuietly) {
    const std::string head = "POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n";
    for (const std::string& body :
         {std::string(16000, '['), std::string(8000, '{') + "\"cmd\":\"next\"",
          "{\"cmd\":\"" + std::string(16000, 'n') + "\"}", std::string("{\"cmd\":1e999999}")}) {
        SCOPED_TRACE(body.substr(0, 20));
        EXPECT_EQ(route(head + body), kUnknownCmd);
    }
    EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(RouterTest, PreflightIsTheFixed172ByteAnswer) {
    EXPECT_EQ(kPreflight.size(), 172u);
    EXPECT_EQ(route("OPTIONS /anything HTTP/1.1"), kPreflight);
}

TEST_F(RouterTest, StatusRouteAsksTheTrustQueryOncePerStatusRequestOnly) {
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted);
    EXPECT_EQ(trust.queries(), 1);

    trust.setTrusted(false);
    EXPECT_EQ(route("POST /api/lan-info?k={k} HTTP/1.1"), kInfoUntrusted);
    EXPECT_EQ(trust.queries(), 2);

    // Commands are answered without consulting the permission: the refusal, if any, is the
    // dispatcher's to show.
    EXPECT_EQ(route("POST /api/lan-cmd?k={k}&cmd=next HTTP/1.1"), kEchoNext);
    EXPECT_EQ(route("GET /api/lan-info HTTP/1.1"), kForbidden);
    EXPECT_EQ(route("GET / HTTP/1.1").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(trust.queries(), 2);
}

TEST_F(RouterTest, StatusRouteNamesTheKeyProfileInUse) {
    server->setKeyProfile(KeyProfile::Pages);
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoPages);
    server->setKeyProfile(KeyProfile::Arrows);
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted);
}

class HandOverTest : public RouterTest {
protected:
    static std::string commandRequest(std::string_view command) {
        return "POST /api/lan-cmd?k={k}&cmd=" + std::string(command) + " HTTP/1.1";
    }
};

TEST_F(HandOverTest, CommandsReachTheCallbackOnlyWhenTheExecutorRunsOnceEachInOrder) {
    for (std::string_view command : {"next", "prev", "esc", "next", "blackout"}) {
        EXPECT_EQ(route(commandRequest(command)).substr(0, 15), "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(executor.pending(), 5u);

    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(handed, (std::vector<std::string>{"next"}));
    EXPECT_EQ(executor.runAll(), 4u);
    EXPECT_EQ(handed, (std::vector<std::string>{"next", "prev", "esc", "next", "blackout"}));
    EXPECT_EQ(executor.runAll(), 0u);
    EXPECT_EQ(handed.size(), 5u);
}

TEST_F(HandOverTest, RefusedRequestsPostNothing) {
    for (const char* request :
         {"POST /api/lan-cmd?k=wrong&cmd=next", "GET /api/lan-cmd?k={k}&cmd=next",
          "POST /api/lan-cmd?k={k}&cmd=NEXT", "OPTIONS /api/lan-cmd?k={k}&cmd=next",
          "GET /api/lan-info?k={k}"}) {
        route(request);
    }
    EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(HandOverTest, NothingHappensWhenTheServerIsGoneBeforeTheTaskRuns) {
    EXPECT_EQ(route(commandRequest("next")), kEchoNext);
    server.reset();
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_TRUE(handed.empty());
}

TEST_F(HandOverTest, TheCallbackIsReadWhenTheTaskRuns) {
    server->setOnCommand(nullptr);
    EXPECT_EQ(route(commandRequest("esc")), kEchoEsc);
    executor.runAll();
    EXPECT_TRUE(handed.empty());

    EXPECT_EQ(route(commandRequest("prev")), kEchoPrev);
    server->setOnCommand(
        [this](const std::string& command) { handed.push_back("late " + command); });
    executor.runAll();
    EXPECT_EQ(handed, (std::vector<std::string>{"late prev"}));
}

TEST_F(HandOverTest, ACallbackMayReplaceItselfWhileRunning) {
    server->setOnCommand([this](const std::string& command) {
        handed.push_back("first " + command);
        server->setOnCommand(
            [this](const std::string& next) { handed.push_back("second " + next); });
    });
    route(commandRequest("next"));
    route(commandRequest("prev"));
    executor.runAll();
    EXPECT_EQ(handed, (std::vector<std::string>{"first next", "second prev"}));
}

TEST_F(HandOverTest, ConcurrentRequestsEachHandOverExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            const std::string request =
                withToken(commandRequest(commandName(kAllCommands[t])), server->token());
            for (int i = 0; i < kRequestsPerThread; ++i) server->routeRequest(request);
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(executor.runAll(), static_cast<std::size_t>(kThreads * kRequestsPerThread));
    for (Command command : kAllCommands) {
        SCOPED_TRACE(std::string(commandName(command)));
        EXPECT_EQ(std::count(handed.begin(), handed.end(), std::string(commandName(command))),
                  kRequestsPerThread);
    }
}

}  // namespace
}  // namespace lecternix
