/*
 * Checks routing and command hand-over in LanHttpServer without a network: request text goes
 * straight to the router and the answers are compared byte for byte. A routed command is handed to
 * the command queue with a recording reply, and a manual executor plays the main thread, so queued
 * commands wait until a test runs it. The derived fixtures add a direct dispatch that presses on
 * the calling thread, and the expected answers that carry a slide. Two tests hand commands over
 * from several threads at once and check that each request is answered exactly once.
 */
#include "lan/handset_page.h"
#include "lan/lan_http_server.h"
#include "lan/lan_responses.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/command.h"
#include "support/fakes.h"
#include "support/recording_reply.h"

namespace lecternix {
namespace {

using testing::FakeTrust;
using testing::ManualExecutor;
using testing::RecordingReply;

// Every answer, byte for byte; a command's as it comes once the key has been pressed.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    "Bad Request";
// Same status and length as the answer above, as both texts have 11 characters; only the body
// tells a bad target from a bad request line.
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
// The length follows the words: "false" is one byte longer than "true", which makes 80 instead of
// 79, and "pages" is one shorter than "arrows", which makes 78 below.
const std::string kInfoUntrusted =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":false,"keys":"arrows"})";
const std::string kInfoPages =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 78\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"pages"})";
// The echoed name sets the length: 39 bytes for the four letters of "next", 43 for "blackout" and
// 38 for "esc".
const std::string kEchoNext =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"next","pressed":true})";
const std::string kEchoPrev =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"prev","pressed":true})";
const std::string kEchoBlackout =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"blackout","pressed":true})";
const std::string kEchoEsc =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 38\r\n"
    "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
    R"({"ok":true,"cmd":"esc","pressed":true})";
// There is no body, and so neither a Content-Type nor a Content-Length.
const std::string kPreflight =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n";

// Stands for the handset page answer, whose head depends on the embedded page.
const std::string kPage = "<handset page>";

// The length is counted from the embedded page, so the expected answer stays right when the page
// changes.
std::string pageResponse() {
    const std::string_view page = mobileHandsetHtml();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) +
           "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: "
           "close\r\n\r\n" +
           std::string(page);
}

// Replaces "{k}" with the token, "{k+}" with the token and one more character and "{k-}" with
// the token less its last character.
std::string withToken(std::string text, const std::string& token) {
    // The first two are near misses, one character too long and one too short, for the cases in
    // which a key that is almost right must be refused.
    const std::pair<std::string, std::string> marks[] = {
        {"{k+}", token + "a"}, {"{k-}", token.substr(0, token.size() - 1)}, {"{k}", token}};
    for (const auto& [mark, value] : marks) {
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), value);
            // The search goes on behind the inserted text, so a value that contained the mark
            // itself could not be replaced for ever.
            at += value.size();
        }
    }
    return text;
}

// A server whose callback records the commands it dispatches, in batches, and reports each as
// `outcome` with the window `window`.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override { server->setOnCommand(recordingCallback("")); }

    // `prefix` goes in front of each recorded name, so a test that swaps callbacks can tell which
    // one took a command. `outcome` and `window` are read when the callback runs, so a test may
    // set them after the command was queued.
    CommandQueue::CommandCallback recordingCallback(std::string prefix) {
        return [this, prefix](std::span<const Command> commands) {
            DispatchReport report;
            // One new entry for each call, so the size of `batches` is the number of dispatches.
            batches.emplace_back();
            for (const Command command : commands) {
                handed.push_back(prefix + std::string(commandName(command)));
                batches.back().push_back(command);
                report.outcomes.push_back(outcome);
            }
            report.window = window;
            return report;
        };
    }

    // The answer when it comes at once; for an accepted command "" after handing it over with
    // a reply of its own (the last of `replies`), which the executor's task answers.
    std::string route(const std::string& request) {
        RoutedRequest routed = server->router().route(withToken(request, server->token()));
        if (routed.command) {
            // A command cannot be answered while it is being routed, as nobody knows yet whether
            // its key was pressed; the answer comes through the reply.
            EXPECT_TRUE(routed.response.empty());
            replies.push_back(std::make_shared<RecordingReply>());
            // With a direct dispatch the press and the answer can both happen inside this call,
            // before it returns.
            server->commands().handOver(*routed.command, replies.back());
        }
        return routed.response;
    }

    // The one answer of the last command handed over, or "" while it has none.
    std::string lastAnswer() {
        if (replies.empty()) return {};
        const std::vector<std::string> answers = replies.back()->answers();
        EXPECT_LE(answers.size(), 1u);
        return answers.empty() ? std::string() : answers.front();
    }

    ManualExecutor executor;
    FakeTrust trust{true};
    // Built on the executor and the trust query, so it has to stay below them: members are
    // destroyed in reverse order, and the server goes first.
    std::shared_ptr<LanHttpServer> server = std::make_shared<LanHttpServer>(executor, trust);
    // The names of the commands that reached the callback, in the order of dispatch. Commands
    // pressed by a direct dispatch do not appear here.
    std::vector<std::string> handed;
    std::vector<std::vector<Command>> batches;
    // One for each command that went through route(), in order of arrival, which lets a test match
    // answers to requests by index.
    std::vector<std::shared_ptr<RecordingReply>> replies;
    // What the callback reports for every command of a batch until a test sets something else.
    DispatchOutcome outcome{.pressed = true, .reason = {}};
    std::optional<std::string> window;
};

// The cases pin the order of the checks: first the two words of the request line, then the
// preflight, the parsing of the target, the page, the key, and last the path with its method. So a
// broken escape without a key is an invalid URL, an unknown path without a key is forbidden, and
// the same path with the key is not found. A tab does not separate words: "GET<tab>/" is then the
// method and "HTTP/1.1" the target, which has no key.
TEST_F(RouterTest, AnswersEachRequestWithItsExactResponse) {
    struct Case {
        std::string request;
        // A reference and not a copy, because the loop recognises kPage by its address.
        const std::string& expected;
        // Empty for a request that is answered at once; the loop chooses its checks by that.
        std::vector<std::string> handedOver = {};
    };
    // Of a repeated parameter the first counts, for the key as for the command. Names and values
    // are compared after decoding, so "%6Eext" is "next", while a "+" or a "%00" behind the word
    // makes another word. A key behind "#" belongs to the fragment and does not count. A line feed
    // alone does not end the request line, so it lands in the target and makes it invalid. The
    // body is used when cmd is absent or empty in the query; a wrong cmd there is not rescued by a
    // good body.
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
        {"GET /a[b]?k={k} HTTP/1.1", kInvalidUrl},
        {"GET /a?k={k}#x#y HTTP/1.1", kInvalidUrl},
        {"GET /a?k={k}&x=%A HTTP/1.1", kInvalidUrl},
        {"GET /a?k={k}&x=\x7F HTTP/1.1", kInvalidUrl},
        {"GET /a?k={k}&x=^ HTTP/1.1", kInvalidUrl},
        {"GET /a\\b?k={k} HTTP/1.1", kInvalidUrl},
        {"GET /~!$&'()*+,;=:@/a?k={k}&q=/?:@!$'()*+,;# /?:@ HTTP/1.1", kNotFound},
        {"GET /api/lan-info?x=?&k={k}#frag?k=wrong HTTP/1.1", kInfoTrusted},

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
        // One server serves every case, so the records of the case before must go first.
        handed.clear();
        replies.clear();
        // The address decides, not the text: kPage only marks the cases for which the real page
        // answer has to be built.
        const std::string expected = &c.expected == &kPage ? pageResponse() : c.expected;
        const std::string immediate = route(c.request);
        // These two checks stand before the executor runs, because routing may neither call the
        // callback nor answer a command.
        EXPECT_TRUE(handed.empty()) << "handed over while routing";
        EXPECT_EQ(lastAnswer(), "") << "answered before the dispatch";
        executor.runAll();
        EXPECT_EQ(handed, c.handedOver);
        // Either the router gave the whole answer and made no reply, or it gave none and the reply
        // got it after the dispatch.
        if (c.handedOver.empty()) {
            EXPECT_EQ(immediate, expected);
            EXPECT_TRUE(replies.empty());
        } else {
            EXPECT_EQ(immediate, "");
            EXPECT_EQ(lastAnswer(), expected);
        }
    }
}

TEST_F(RouterTest, DeeplyNestedOrOversizedBodiesAreRefusedQuietly) {
    const std::string head = "POST /api/lan-cmd?k={k} HTTP/1.1\r\n\r\n";
    // Thousands of open brackets and braces that are not closed, a command of 16000 letters, and a
    // number too big for a double. A parser that recursed once for each bracket could run out of
    // stack on the first two; all four must end as an unknown command.
    for (const std::string& body :
         {std::string(16000, '['), std::string(8000, '{') + "\"cmd\":\"next\"",
          "{\"cmd\":\"" + std::string(16000, 'n') + "\"}", std::string("{\"cmd\":1e999999}")}) {
        // Twenty characters are enough to tell the bodies apart without filling the log.
        SCOPED_TRACE(body.substr(0, 20));
        EXPECT_EQ(route(head + body), kUnknownCmd);
    }
    EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(RouterTest, PreflightIsTheFixed172ByteAnswer) {
    // Checks the constant itself: lines of 25, 32, 50, 44 and 19 bytes and 2 for the blank line
    // make 172.
    EXPECT_EQ(kPreflight.size(), 172u);
    EXPECT_EQ(route("OPTIONS /anything HTTP/1.1"), kPreflight);
}

TEST_F(RouterTest, StatusRouteAsksTheTrustQueryOncePerStatusRequestOnly) {
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted);
    EXPECT_EQ(trust.queries(), 1);

    trust.setTrusted(false);
    EXPECT_EQ(route("POST /api/lan-info?k={k} HTTP/1.1"), kInfoUntrusted);
    EXPECT_EQ(trust.queries(), 2);

    // Commands are routed without consulting the permission: the refusal, if any, is the
    // dispatcher's to tell.
    EXPECT_EQ(route("POST /api/lan-cmd?k={k}&cmd=next HTTP/1.1"), "");
    // Neither the status request without a key nor the page may add to the count, so the
    // permission is asked about only after the key has been accepted.
    EXPECT_EQ(route("GET /api/lan-info HTTP/1.1"), kForbidden);
    EXPECT_EQ(route("GET / HTTP/1.1").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(trust.queries(), 2);
}

TEST_F(RouterTest, StatusRouteNamesTheKeyProfileInUse) {
    server->setKeyProfile(KeyProfile::Pages);
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoPages);
    // Switching back shows that the profile is read for each request and not kept from the first.
    server->setKeyProfile(KeyProfile::Arrows);
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted);
}

class HandOverTest : public RouterTest {
protected:
    // The key is left as the mark "{k}", which route() replaces. Code that calls the router
    // directly has to pass the text through withToken() itself.
    static std::string commandRequest(std::string_view command) {
        return "POST /api/lan-cmd?k={k}&cmd=" + std::string(command) + " HTTP/1.1";
    }
};

TEST_F(HandOverTest, CommandsQueuedTogetherAreDispatchedTogetherInOrderEachAnsweredOnce) {
    for (std::string_view command : {"next", "prev", "esc", "next", "blackout"}) {
        EXPECT_EQ(route(commandRequest(command)), "");
    }
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(executor.pending(), 1u) << "one task takes every queued command";

    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(batches,
              (std::vector<std::vector<Command>>{
                  {Command::Next, Command::Prev, Command::Esc, Command::Next, Command::Blackout}}));
    // Pointers to the expected answers in the order of the requests, so each reply is checked
    // against its own command even though all were dispatched in one batch.
    const std::string* expected[] = {&kEchoNext, &kEchoPrev, &kEchoEsc, &kEchoNext, &kEchoBlackout};
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i]->answers(), std::vector<std::string>{*expected[i]});
    }

    // The next command gets a task of its own.
    route(commandRequest("esc"));
    // The first run emptied the queue, so this command has to post again; it would otherwise wait
    // for a task that has already run.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(batches.size(), 2u);
    EXPECT_EQ(lastAnswer(), kEchoEsc);
}

TEST_F(HandOverTest, RefusedRequestsPostNothing) {
    // The last request is not refused but answered at once by the router, so it too leaves the
    // executor empty.
    for (const char* request :
         {"POST /api/lan-cmd?k=wrong&cmd=next", "GET /api/lan-cmd?k={k}&cmd=next",
          "POST /api/lan-cmd?k={k}&cmd=NEXT", "OPTIONS /api/lan-cmd?k={k}&cmd=next",
          "GET /api/lan-info?k={k}"}) {
        route(request);
    }
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_TRUE(replies.empty());
}

TEST_F(HandOverTest, NothingIsPressedWhenTheServerIsGoneBeforeTheTaskRuns) {
    route(commandRequest("next"));
    // The task is already posted and still runs, which the count of 1 shows. It finds the server
    // gone, and then neither presses nor answers.
    server.reset();
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_TRUE(handed.empty());
    // Its connection's bound answers it.
    EXPECT_EQ(lastAnswer(), "");
}

TEST_F(HandOverTest, TheCallbackIsReadWhenTheTaskRunsAndItsAbsenceIsAnswered) {
    // Without a callback a command is still accepted and queued; only the dispatch finds that
    // nobody can press it, and says so in the answer.
    server->setOnCommand(nullptr);
    route(commandRequest("esc"));
    executor.runAll();
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(lastAnswer(),
              commandResponse(Command::Esc, {.pressed = false, .reason = "receiver not ready"},
                              std::nullopt));

    route(commandRequest("prev"));
    // Set after the command was queued and before the task runs, so the callback must be looked up
    // at the time of the dispatch.
    server->setOnCommand(recordingCallback("late "));
    executor.runAll();
    EXPECT_EQ(handed, (std::vector<std::string>{"late prev"}));
    EXPECT_EQ(lastAnswer(), kEchoPrev);
}

TEST_F(HandOverTest, ACallbackMayReplaceItselfWhileRunning) {
    const CommandQueue::CommandCallback first = recordingCallback("first ");
    server->setOnCommand([this, first](std::span<const Command> commands) {
        // Replaces the callback that is running. Were it called in place, this would destroy the
        // lambda together with the `first` it uses on the next line, and a lock held around the
        // call would block here. The server therefore has to call a copy, without holding that
        // lock.
        server->setOnCommand(recordingCallback("second "));
        return first(commands);
    });
    route(commandRequest("next"));
    executor.runAll();
    route(commandRequest("prev"));
    executor.runAll();
    // The replacement takes effect from the next dispatch; the one under way finishes with the
    // callback it started with.
    EXPECT_EQ(handed, (std::vector<std::string>{"first next", "second prev"}));
}

TEST_F(HandOverTest, ACommandWhoseConnectionGaveUpIsNeverPressed) {
    route(commandRequest("next"));
    // Kept now, because the next route() adds another reply at the back.
    const auto gaveUp = replies.back();
    route(commandRequest("prev"));
    // A reply can be claimed once, and whoever claims it gives the answer. The dispatch comes
    // second here, so it must drop the command and not press a key for a request that the
    // connection answers itself.
    ASSERT_TRUE(gaveUp->claim()) << "the connection's bound claims the reply first";

    executor.runAll();
    EXPECT_EQ(handed, (std::vector<std::string>{"prev"}));
    EXPECT_TRUE(gaveUp->answers().empty()) << "the connection answers it, not the main thread";
    EXPECT_EQ(lastAnswer(), kEchoPrev);
}

TEST_F(HandOverTest, ACommandOlderThanTheBoundWhenTheMainThreadComesIsDroppedAsBusy) {
    route(commandRequest("blackout"));
    // The age is measured in real time. sleep_for() waits at least as long as it is told, so the
    // command has reached its bound when the task looks at it.
    std::this_thread::sleep_for(CommandQueue::kDispatchBound);
    executor.runAll();
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(lastAnswer(),
              commandResponse(Command::Blackout, {.pressed = false, .reason = "receiver busy"},
                              std::nullopt));
}

TEST_F(HandOverTest, TheAnswerCarriesTheOutcomeAndTheWindowAsValidJson) {
    struct Case {
        const char* what;
        DispatchOutcome outcome;
        std::optional<std::string> window;
        std::string body;
    };
    const Case cases[] = {
        {"pressed, no window told",
         {true, ""},
         std::nullopt,
         R"({"ok":true,"cmd":"next","pressed":true})"},
        {"pressed into a window",
         {true, ""},
         "deck.odp — LibreOffice Impress",
         R"({"ok":true,"cmd":"next","pressed":true,"window":"deck.odp — LibreOffice Impress"})"},
        {"refused",
         {false, "Grant keyboard access first so Linux allows slide keystrokes."},
         std::nullopt,
         R"({"ok":true,"cmd":"next","pressed":false,"reason":"Grant keyboard access first so Linux allows slide keystrokes."})"},
        {"missing key, window told",
         {false, "The keyboard layout has no B key"},
         "x",
         R"({"ok":true,"cmd":"next","pressed":false,"reason":"The keyboard layout has no B key","window":"x"})"},
        {"quotes, backslashes and control characters escaped",
         {true, ""},
         std::string("a\"b\\c\td\ne\x01\x1f\x7f"
                     "f"),
         R"({"ok":true,"cmd":"next","pressed":true,"window":"a\"b\\c\u0009d\u000ae\u0001\u001f\u007ff"})"},
        {"a NUL byte kept as an escape",
         {true, ""},
         std::string("a\0b", 3),
         R"({"ok":true,"cmd":"next","pressed":true,"window":"a\u0000b"})"},
        {"bytes that are not UTF-8 dropped, the rest kept",
         {true, ""},
         "ok\xFF\xC3(\xED\xA0\x80\xF0\x9F\x93\x8A\xE2\x82",
         "{\"ok\":true,\"cmd\":\"next\",\"pressed\":true,\"window\":\"ok(\xF0\x9F\x93\x8A\"}"},
        {"an empty title",
         {true, ""},
         "",
         R"({"ok":true,"cmd":"next","pressed":true,"window":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome = c.outcome;
        window = c.window;
        route(commandRequest("next"));
        executor.runAll();
        const std::string answer = lastAnswer();
        const std::size_t bodyAt = answer.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos);
        const std::string body = answer.substr(bodyAt + 4);
        EXPECT_EQ(body, c.body);
        // The length must count bytes and not characters: the dash in the Impress title is one
        // character and three bytes.
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        // A second opinion from a real parser, in case the expected text above is itself not valid
        // JSON.
        EXPECT_TRUE(nlohmann::json::accept(body)) << body;
    }
}

// A dispatcher that presses on the calling thread while `direct` holds, recording each batch
// with its key profile; `duringDispatch` runs inside a dispatch, as arrivals meanwhile would.
class DirectDispatchTest : public HandOverTest {
protected:
    void SetUp() override {
        // Sets the ordinary callback first, as commands that are not pressed here still go through
        // the executor to it.
        HandOverTest::SetUp();
        server->setDirectDispatch({
            .available = [this] { return direct; },
            .dispatch =
                [this](std::span<const Command> commands, KeyProfile profile) {
                    pressedHere.emplace_back(std::vector(commands.begin(), commands.end()),
                                             profile);
                    // Taken out before it is called, so that it runs in one dispatch only,
                    // whatever it routes itself.
                    if (std::function<void()> during = std::exchange(duringDispatch, nullptr)) {
                        during();
                    }
                    DispatchReport report;
                    // One outcome for each command, as the server answers them by position.
                    report.outcomes.assign(commands.size(), outcome);
                    report.window = window;
                    return report;
                },
        });
    }

    // Asked through `available`, so a test can switch it between two commands to choose where each
    // is pressed.
    bool direct = true;
    std::function<void()> duringDispatch;
    // Written without a lock. The flood test below hands over from several threads, so it relies
    // on the server not running two of these dispatches at the same time.
    std::vector<std::pair<std::vector<Command>, KeyProfile>> pressedHere;
};

TEST_F(DirectDispatchTest, ACommandPressedWhereItArrivedIsAnsweredThereWithItsOutcome) {
    server->setKeyProfile(KeyProfile::Pages);
    window = "Deck";
    EXPECT_EQ(route(commandRequest("next")), "");
    ASSERT_EQ(pressedHere.size(), 1u);
    // The direct dispatch gets the key profile as an argument, so the profile set on the server
    // has to arrive with the command.
    EXPECT_EQ(pressedHere[0].first, std::vector<Command>{Command::Next});
    EXPECT_EQ(pressedHere[0].second, KeyProfile::Pages);
    EXPECT_EQ(executor.pending(), 0u) << "nothing waits for the main thread";
    EXPECT_EQ(lastAnswer(),
              commandResponse(Command::Next, {.pressed = true, .reason = {}}, "Deck"));

    outcome = {.pressed = false, .reason = "The keyboard layout has no B key"};
    route(commandRequest("blackout"));
    EXPECT_EQ(lastAnswer(), commandResponse(Command::Blackout, outcome, "Deck"));
    // A refusal from the direct dispatch is final: the command is not tried again on the main
    // thread.
    EXPECT_TRUE(handed.empty());
}

TEST_F(DirectDispatchTest, CommandsArrivingDuringAPressHereGoToTheMainThreadTogetherInOrder) {
    // Runs inside the dispatch of "next", where two more commands arrive. They may not be pressed
    // at once, or they could overtake the press that is not finished.
    duringDispatch = [this] {
        route(commandRequest("prev"));
        route(commandRequest("esc"));
        EXPECT_TRUE(replies.back()->answers().empty()) << "waits for the press under way";
    };
    route(commandRequest("next"));
    ASSERT_EQ(pressedHere.size(), 1u);
    EXPECT_EQ(pressedHere[0].first, std::vector<Command>{Command::Next});
    EXPECT_TRUE(handed.empty());
    // Both late arrivals share one task, and the callback gets them as one batch in the order in
    // which they came.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(batches, (std::vector<std::vector<Command>>{{Command::Prev, Command::Esc}}));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]->answers(), std::vector<std::string>{kEchoNext});
    EXPECT_EQ(replies[1]->answers(), std::vector<std::string>{kEchoPrev});
    EXPECT_EQ(replies[2]->answers(), std::vector<std::string>{kEchoEsc});
}

TEST_F(DirectDispatchTest, ACommandArrivingWhileTheMainThreadPressesIsNotPressedBeforeIt) {
    // Off for the first command only, so that it goes to the executor; it is on again before the
    // executor runs.
    direct = false;
    route(commandRequest("prev"));
    direct = true;
    server->setOnCommand([this, main = recordingCallback("")](std::span<const Command> commands) {
        // The size is 1 only during the first dispatch, as the route() here adds the second reply.
        // Without the test each dispatch would route another command and runAll() would not end.
        if (replies.size() == 1) route(commandRequest("next"));
        return main(commands);
    });
    EXPECT_EQ(executor.runAll(), 2u) << "the later command gets a task of its own";
    // A direct press was possible when "next" arrived, but "prev" had not been recorded yet, and
    // pressing at once would have turned the order round.
    EXPECT_TRUE(pressedHere.empty());
    EXPECT_EQ(handed, (std::vector<std::string>{"prev", "next"}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]->answers(), std::vector<std::string>{kEchoNext});
}

TEST_F(DirectDispatchTest, ACommandQueuedForTheMainThreadIsNotOvertaken) {
    direct = false;
    route(commandRequest("prev"));
    direct = true;
    // The main thread's task is on its way: the next command queues behind it.
    route(commandRequest("next"));
    EXPECT_TRUE(pressedHere.empty());
    // "next" joined the task already posted for "prev", so one run takes both.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(handed, (std::vector<std::string>{"prev", "next"}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]->answers(), std::vector<std::string>{kEchoPrev});
    EXPECT_EQ(replies[1]->answers(), std::vector<std::string>{kEchoNext});

    // With the queue empty again, commands are pressed where they arrive.
    route(commandRequest("esc"));
    // The earlier commands left nothing here, so this one entry is the "esc" just sent.
    EXPECT_EQ(pressedHere.size(), 1u);
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_EQ(lastAnswer(), kEchoEsc);
}

TEST_F(DirectDispatchTest, AFloodFromManyWorkersIsPressedOnceEachHereOrOnTheMainThread) {
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 200;
    std::atomic<bool> sending{true};
    std::thread mainThread([&] {
        // The order of the two tests matters. Once `sending` reads false all workers have been
        // joined and nothing more is handed over, so an executor found empty after that stays
        // empty.
        while (sending.load() || executor.pending() > 0) {
            if (!executor.runOne()) std::this_thread::yield();
        }
    });
    // Sized before the threads start, so each thread touches only its own element and the outer
    // vector does not move under them.
    std::vector<std::vector<std::shared_ptr<RecordingReply>>> threadReplies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                auto reply = std::make_shared<RecordingReply>();
                threadReplies[static_cast<std::size_t>(t)].push_back(reply);
                // Each thread sends a command of its own, so presses counted by command can be
                // compared with that thread's answers. kThreads may therefore not exceed the
                // number of entries in kAllCommands.
                server->commands().handOver(kAllCommands[static_cast<std::size_t>(t)], reply);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Cleared only after the workers are joined. Earlier, the main thread could find the executor
    // empty and stop while commands were still to come, and their replies would stay without an
    // answer.
    sending.store(false);
    mainThread.join();

    for (int t = 0; t < kThreads; ++t) {
        const Command command = kAllCommands[static_cast<std::size_t>(t)];
        SCOPED_TRACE(std::string(commandName(command)));
        std::size_t answeredPressed = 0;
        for (const auto& reply : threadReplies[static_cast<std::size_t>(t)]) {
            const std::vector<std::string> answers = reply->answers();
            // Exactly one answer for each request, even when it was handed over just as the direct
            // dispatch and the main thread changed places.
            ASSERT_EQ(answers.size(), 1u);
            if (answers.front().find(R"("pressed":true)") != std::string::npos) ++answeredPressed;
        }
        std::size_t pressedHereOfThis = 0;
        for (const auto& batch : pressedHere) {
            pressedHereOfThis += static_cast<std::size_t>(
                std::count(batch.first.begin(), batch.first.end(), command));
        }
        const auto handedOfThis = static_cast<std::size_t>(
            std::count(handed.begin(), handed.end(), std::string(commandName(command))));
        // Which side presses is left to chance, so only the sum is checked. With 150 presses here
        // and 40 on the main thread, exactly 190 of the 200 answers must say pressed.
        EXPECT_EQ(pressedHereOfThis + handedOfThis, answeredPressed)
            << "every press answered as pressed, every such answer pressed once";
    }
}

TEST_F(HandOverTest, AFloodWhileTheMainThreadIsBusyIsAnsweredWholeAndNeverOverTheBound) {
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 200;
    std::vector<std::vector<std::shared_ptr<RecordingReply>>> threadReplies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &threadReplies] {
            const Command command = kAllCommands[static_cast<std::size_t>(t)];
            const std::string request =
                withToken(commandRequest(commandName(command)), server->token());
            for (int i = 0; i < kRequestsPerThread; ++i) {
                // The router is called from all the threads at once, so routing has to work
                // without the main thread and without disturbing the others.
                const RoutedRequest routed = server->router().route(request);
                EXPECT_EQ(routed.command, command);
                auto reply = std::make_shared<RecordingReply>();
                threadReplies[static_cast<std::size_t>(t)].push_back(reply);
                server->commands().handOver(command, reply);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(handed.empty());
    // 800 hand-overs and a single task: while one is pending, later commands only join the queue.
    EXPECT_EQ(executor.runAll(), 1u);
    // The queue takes commands up to its limit and no more, and all that it took are dispatched.
    EXPECT_EQ(handed.size(), CommandQueue::kCommandQueueLimit);
    std::size_t pressed = 0;
    std::size_t refused = 0;
    for (int t = 0; t < kThreads; ++t) {
        const Command command = kAllCommands[static_cast<std::size_t>(t)];
        SCOPED_TRACE(std::string(commandName(command)));
        const std::size_t handedOfThis = static_cast<std::size_t>(
            std::count(handed.begin(), handed.end(), std::string(commandName(command))));
        std::size_t pressedOfThis = 0;
        for (const auto& reply : threadReplies[static_cast<std::size_t>(t)]) {
            const std::vector<std::string> answers = reply->answers();
            // The refused ones have their answer too, so no phone is left waiting.
            ASSERT_EQ(answers.size(), 1u);
            if (answers.front().find(R"("pressed":true)") != std::string::npos) {
                ++pressedOfThis;
            } else {
                EXPECT_NE(answers.front().find("too many commands waiting"), std::string::npos);
                ++refused;
            }
        }
        // The threads race for the places in the queue, so the share of each command varies from
        // run to run; it must still match that thread's own answers.
        EXPECT_EQ(pressedOfThis, handedOfThis);
        pressed += pressedOfThis;
    }
    EXPECT_EQ(pressed, CommandQueue::kCommandQueueLimit);
    // 4 * 200 = 800: every request is either pressed or refused for want of room, with no third
    // outcome.
    EXPECT_EQ(pressed + refused, static_cast<std::size_t>(kThreads * kRequestsPerThread));
}

// The slide the focused slide show program told, as the answers carry it.
class SlideAnswerTest : public HandOverTest {
protected:
    // `members` goes in just before the closing brace, so it is either empty or starts with its
    // own comma.
    static std::string infoAnswer(const std::string& members) {
        return httpResponse(
            "200 OK", "application/json",
            R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"arrows")" +
                members + "}");
    }
    static std::string nextAnswer(const std::string& members) {
        return httpResponse("200 OK", "application/json",
                            R"({"ok":true,"cmd":"next","pressed":true)" + members + "}");
    }
};

TEST_F(SlideAnswerTest, TheStatusAndCommandAnswersCarryThePublishedSlideAndNoneWithoutOne) {
    struct Case {
        const char* name;
        std::optional<Slide> slide;
        std::string members;  // what the slide adds to each answer
    };
    // Notes that are absent leave the member out of the JSON, while empty notes are sent as an
    // empty string, so the phone can tell the two apart.
    const Case cases[] = {
        {"no program tells", std::nullopt, ""},
        {"a program without notes", Slide{.number = 4, .count = 12, .notes = std::nullopt},
         R"(,"slide":{"number":4,"count":12})"},
        {"empty notes", Slide{.number = 1, .count = 1, .notes = ""},
         R"(,"slide":{"number":1,"count":1,"notes":""})"},
        // Markup stays text; quotes, backslashes, breaks and control characters are escaped,
        // and bytes that are not UTF-8 dropped, so the answer is always JSON.
        {"notes to escape",
         Slide{.number = 2,
               .count = 9,
               .notes = "Thank \"the\" <b>hosts</b>\\\n\tthen\x01 go \xFF\xC3\xA9"},
         R"(,"slide":{"number":2,"count":9,"notes":"Thank \"the\" <b>hosts</b>\\\u000a\u0009then\u0001 go é"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew in each round; none also clears what an earlier case published.
        server->setSlide(c.slide);
        const std::string info = route("GET /api/lan-info?k={k} HTTP/1.1");
        EXPECT_EQ(info, infoAnswer(c.members));
        const std::size_t bodyStart = info.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos);
        // The `false` turns exceptions off, so text that does not parse comes back as a discarded
        // value and fails this check instead of throwing out of the test.
        EXPECT_FALSE(
            nlohmann::json::parse(info.substr(bodyStart + 4), nullptr, false).is_discarded());
        route(commandRequest("next"));
        executor.runAll();
        EXPECT_EQ(lastAnswer(), nextAnswer(c.members));
    }
    // A refused command tells the slide too: the phone still shows where the show is.
    server->setSlide(Slide{.number = 3, .count = 5, .notes = std::nullopt});
    // The slide comes last in the body, behind the reason.
    outcome = {.pressed = false, .reason = "no access"};
    route(commandRequest("next"));
    executor.runAll();
    EXPECT_EQ(lastAnswer(),
              httpResponse("200 OK", "application/json",
                           R"({"ok":true,"cmd":"next","pressed":false,"reason":"no access",)"
                           R"("slide":{"number":3,"count":5}})"));
}

TEST_F(SlideAnswerTest, TheSlideIsAskedAgainOnTheMainThreadOnceADispatchHasBeenAnswered) {
    int asked = 0;
    std::size_t answeredWhenAsked = 0;
    server->setAfterDispatch([&] {
        ++asked;
        // Counts the answers already given at the moment of the call. Two commands with one answer
        // each make 2; a call before the answers went out would leave it at 0.
        for (const auto& reply : replies) answeredWhenAsked += reply->answers().size();
        server->setSlide(Slide{.number = 5, .count = 9, .notes = std::nullopt});
    });
    route(commandRequest("next"));
    // Both commands wait in the same task, so the slide is asked for once and not twice.
    route(commandRequest("next"));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(asked, 1) << "once for the dispatch of both";
    EXPECT_EQ(answeredWhenAsked, 2u) << "after both answers went";
    EXPECT_EQ(lastAnswer(), nextAnswer("")) << "answered with the slide known then";
    // The slide set in the callback shows from the next request on.
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"),
              infoAnswer(R"(,"slide":{"number":5,"count":9})"));

    server->setAfterDispatchWanted(false);
    route(commandRequest("next"));
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(asked, 1) << "not wanted: the dispatch alone";
}

TEST_F(DirectDispatchTest, APressHereHasTheSlideAskedAgainOnTheMainThread) {
    int asked = 0;
    server->setAfterDispatch([&] { ++asked; });
    server->setSlide(Slide{.number = 7, .count = 8, .notes = "n"});
    route(commandRequest("next"));
    // The direct press answers at once, with the slide published before it.
    EXPECT_EQ(lastAnswer(), httpResponse("200 OK", "application/json",
                                         R"({"ok":true,"cmd":"next","pressed":true,)"
                                         R"("slide":{"number":7,"count":8,"notes":"n"}})"));
    EXPECT_EQ(asked, 0) << "never on the worker";
    // The press itself needed no task; the one that runs here is there only to ask for the slide
    // on the main thread.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(asked, 1);

    // A burst pressed here before the main thread comes round: one run for all of it.
    for (int i = 0; i < 3; ++i) route(commandRequest("next"));
    EXPECT_EQ(executor.runAll(), 1u);
    // Three presses raise the count from 1 to 2 and not to 4, as they share the task that the
    // first of them posted.
    EXPECT_EQ(asked, 2);
    route(commandRequest("next"));
    // That task has run, so a later press must post a new one, or the slide on the phones would
    // fall behind.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(asked, 3);

    // Not wanted (no slide show program runs): a press wakes the main thread for nothing.
    server->setAfterDispatchWanted(false);
    route(commandRequest("next"));
    // Not even an empty task may be posted, hence 0 here and not 1.
    EXPECT_EQ(executor.runAll(), 0u);
    server->setAfterDispatchWanted(true);
    route(commandRequest("next"));
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(asked, 4);
}

TEST_F(RouterTest, ThePointerIsOfferedOnlyWhileItCanMoveAndItsRouteNeedsTheKey) {
    const std::string offered = httpResponse(
        "200 OK", "application/json",
        R"({"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"arrows","pointer":true})");
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted) << "no pointer set";
    std::optional<std::string> refusal;
    // The lambda refers to the local variable, so the assignment further down changes the server's
    // next answer without another setPointer().
    server->setPointer({.refusal = [&refusal] { return refusal; },
                        .move = [](int, int) { return PressOutcome::Sent; }});
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), offered);
    refusal = "the display is gone";
    // The member is left out rather than sent as false, so the answer is the same as with no
    // pointer set at all.
    EXPECT_EQ(route("GET /api/lan-info?k={k} HTTP/1.1"), kInfoTrusted);

    struct Case {
        std::string request;
        bool pointer;
        std::string response;
    };
    // For the pointer route the router only sets a flag and leaves the response empty. It does not
    // look for the upgrade headers, which these requests lack; that is settled later, on the
    // connection. The key is again checked first: a short key is forbidden, while a POST or a
    // trailing slash with the right key is not found.
    const Case cases[] = {
        {"GET /api/lan-pointer?k={k} HTTP/1.1", true, ""},
        {"GET /api/lan-pointer?k={k}&x=1 HTTP/1.1", true, ""},
        {"GET /api/lan-pointer?k={k-} HTTP/1.1", false, kForbidden},
        {"GET /api/lan-pointer HTTP/1.1", false, kForbidden},
        {"POST /api/lan-pointer?k={k} HTTP/1.1", false, kNotFound},
        {"GET /api/lan-pointer/?k={k} HTTP/1.1", false, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const RoutedRequest routed = server->router().route(withToken(c.request, server->token()));
        EXPECT_EQ(routed.pointer, c.pointer);
        EXPECT_EQ(routed.response, c.response);
        EXPECT_FALSE(routed.command);
    }
}

}  // namespace
}  // namespace lecternix
