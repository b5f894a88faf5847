/*
 * Runs CurlHttpClient against a FakeRelay over https and checks the bytes it sends, its use of
 * connections, its failure kinds, its reading of Retry-After and its shutdown. Reply handlers run
 * on the client's worker thread and store into Replies under a lock, while the test thread waits
 * for a number of replies and then reads copies. Most tests share a fixture that owns the relay
 * and the replies. The dead path test stands apart, because it must enter its own network
 * namespace before relay and client exist.
 */
#include "platform/curl/curl_http_client.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_relay.h"
#include "support/namespace_loopback.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// Collects replies from the client's worker thread.
class Replies {
public:
    // The handler keeps a bare pointer to this object, so the object must live until the handler
    // has run. One object can serve many requests, with replies stored in order of arrival.
    HttpClient::ReplyHandler handler() {
        return [this](HttpReply reply) {
            std::lock_guard lock(mutex_);
            // The copy comes first because the next statement moves the body out of the reply; in
            // the other order replies_ would keep an emptied body.
            replies_.push_back(reply);
            bodies_.push_back(reply.completed() ? std::optional(std::move(reply.body))
                                                : std::nullopt);
            // The three lists grow under one lock, so the same index means the same reply in each
            // of them.
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // Returns as soon as at least that many replies are in, counted from the start and not from
    // this call. That is why tests sending several requests pass a rising total.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return bodies_.size() >= count; });
    }
    // The bodies of complete replies; none for a failed transfer.
    std::vector<std::optional<std::string>> bodies() {
        // Hands out a copy, so the caller can read it without the lock while the worker adds more.
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<HttpReply> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> bodies_;
    std::vector<HttpReply> replies_;
    std::vector<std::thread::id> threads_;
};

class CurlHttpClientTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test talks to a relay that did
    // not start.
    void SetUp() override { ASSERT_TRUE(relay.ok()) << relay.error(); }

    // The relay's own CA file is what makes its certificate acceptable; a client without it fails
    // with HttpFailure::Tls, as a later test shows. The default reply limit is 1 MiB.
    std::unique_ptr<CurlHttpClient> makeClient(std::size_t maxReplyBytes = 1024 * 1024) {
        CurlHttpClientOptions options;
        options.extraCaFile = relay.caFile();
        options.maxReplyBytes = maxReplyBytes;
        return std::make_unique<CurlHttpClient>(options);
    }

    // The default time-out of 60 s is longer than the 20 s that waitFor allows, so a hanging
    // request shows as a failed wait and not as a timed-out reply.
    HttpRequest poll(std::chrono::milliseconds timeout = 60s) {
        HttpRequest request;
        request.url = relay.base() + "/api/room?room=AB12CD";
        request.timeout = timeout;
        request.bypassCache = true;
        return request;
    }

    // Cuts the scheme off the base address, which leaves the host and port as they stand in the
    // Host header.
    std::string host() const { return relay.base().substr(std::string("https://").size()); }

    // Relay and replies outlive the client, which is a local of each test body. This matters
    // because destroying a client with open transfers still calls their handlers.
    testing::FakeRelay relay;
    Replies replies;
};

TEST_F(CurlHttpClientTest, SendsExactlyTheGivenRequestAndNoDefaultHeaders) {
    auto client = makeClient();
    HttpRequest post;
    post.method = "POST";
    post.url = relay.base() + "/api/room";
    post.headers = {{"Content-Type", "application/json"}, {"Origin", relay.base()}};
    post.body = "{\"action\":\"create\",\"total\":120}";
    client->send(post, replies.handler());
    // Waiting here fixes the order in which the relay sees the requests, so that index 0 is the
    // POST and index 1 the GET.
    ASSERT_TRUE(replies.waitFor(1));
    client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(2));

    // The full request text is compared, so a header that libcurl adds on its own, such as Accept,
    // would fail the test. Content-Length is 31, the length of the JSON body in bytes.
    EXPECT_EQ(relay.request(0),
              "POST /api/room HTTP/1.1\r\nHost: " + host() +
                  "\r\nContent-Type: application/json\r\nOrigin: " + relay.base() +
                  "\r\nContent-Length: 31\r\n\r\n"
                  "{\"action\":\"create\",\"total\":120}");
    // The poll sets bypassCache, yet no cache header may appear in the request.
    EXPECT_EQ(relay.request(1),
              "GET /api/room?room=AB12CD HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(replies.bodies()[0], std::optional<std::string>("{\"room\":\"AB12CD\"}"));
}

TEST_F(CurlHttpClientTest, CallsEachHandlerOnceOnTheWorkerThread) {
    auto client = makeClient();
    constexpr int kRequests = 40;
    // All 40 are sent without waiting, so requests overlap and the handlers have a chance to run
    // on different threads if the client used several.
    for (int i = 0; i < kRequests; ++i) client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(kRequests));
    client.reset();  // joins the worker: no late second call can follow
    const auto bodies = replies.bodies();
    // A handler called twice would give more than 40 entries, which waitFor alone would accept.
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
    for (const auto& body : bodies) {
        EXPECT_EQ(body, std::optional<std::string>("{\"state\":{\"seq\":0,\"slide\":0,"
                                                   "\"blackout\":false}}"));
    }
    const auto threads = replies.threads();
    for (const auto& id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front());
    }
}

TEST_F(CurlHttpClientTest, ReusesOneConnectionForSequentialRequests) {
    auto client = makeClient();
    constexpr std::size_t kRequests = 25;
    for (std::size_t i = 0; i < kRequests; ++i) {
        client->send(poll(), replies.handler());
        // Each reply is awaited before the next request, so the connection is idle again and can
        // be reused; overlapping requests could need more than one.
        ASSERT_TRUE(replies.waitFor(i + 1));
    }
    const auto stats = relay.stats();
    EXPECT_EQ(stats.requests, static_cast<int>(kRequests));
    EXPECT_EQ(stats.connections, 1);

    // A request that asks for a fresh connection gets one, and the next reuses that.
    HttpRequest fresh = poll();
    fresh.freshConnection = true;
    client->send(fresh, replies.handler());
    ASSERT_TRUE(replies.waitFor(kRequests + 1));
    client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(kRequests + 2));
    // After 25 requests on one connection, the fresh one adds a second and the last request adds
    // none.
    EXPECT_EQ(relay.stats().connections, 2);
}

TEST_F(CurlHttpClientTest, EveryRequestReachesTheServerDespiteCachingHeaders) {
    // The relay marks replies cacheable for an hour with an ETag; a cache would answer repeats
    // itself or send conditional requests.
    auto client = makeClient();
    for (std::size_t i = 0; i < 3; ++i) {
        client->send(poll(), replies.handler());
        ASSERT_TRUE(replies.waitFor(i + 1));
    }
    ASSERT_TRUE(relay.waitForRequests(3, 5s));
    for (int i = 0; i < 3; ++i) {
        const std::string request = relay.request(i);
        // Matches conditional headers such as If-None-Match and If-Modified-Since, which a client
        // with a cache would send on a repeat.
        EXPECT_EQ(request.find("If-"), std::string::npos) << request;
        EXPECT_EQ(request.rfind("GET ", 0), 0u) << request;
    }
}

TEST_F(CurlHttpClientTest, FailedTransfersGiveNoBodyAndSayWhatFailed) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds timeout;
        HttpFailure failure;
    };
    // Just the stall case is meant to reach its time-out, so it gets a short one. The others keep
    // 60 s, which makes sure that the reset or the size limit ends them.
    const Case cases[] = {
        {"reset", 60s, HttpFailure::Other},
        {"huge", 60s, HttpFailure::Other},        // a 2 MiB reply passes the 1 MiB limit
        {"stream", 60s, HttpFailure::Other},      // an endless reply passes it too, long before
        {"stall", 300ms, HttpFailure::TimedOut},  // no answer within the time-out
    };
    // One client serves all cases, so a failed transfer must also leave it able to carry the next
    // one.
    auto client = makeClient();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        relay.setMode(c.mode);
        client->send(poll(c.timeout), replies.handler());
        ++expected;
        ASSERT_TRUE(replies.waitFor(expected));
        const HttpReply reply = replies.replies().back();
        EXPECT_EQ(reply.failure, c.failure);
        // Status and body stay empty even when part of a reply had arrived, as with the huge one,
        // so a cut-off body cannot pass for a whole one.
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.body, "");
    }
}

TEST_F(CurlHttpClientTest, HandsOverTheStatusBodyAndRetryAfterOfEveryCompleteReply) {
    struct Case {
        const char* name;
        testing::FakeRelay::Answer answer;
        int status;
        std::optional<std::chrono::seconds> retryAfter;
    };
    // The header name matches in any case. A past date gives 0 s and not a negative wait, and the
    // number of twenty nines, too large for 64 bits, is cut to 24 h instead of overflowing. Text
    // that is neither a date nor a plain count, and a negative count, give no value, which differs
    // from the 0 s of an explicit zero.
    const Case cases[] = {
        {"plain", {"200 OK", {}, "{}"}, 200, std::nullopt},
        {"gone", {"404 Not Found", {}, R"({"error":"not found"})"}, 404, std::nullopt},
        {"seconds", {"429 Too Many Requests", {{"Retry-After", "7"}}, "{}"}, 429, 7s},
        {"zero", {"429 Too Many Requests", {{"retry-after", "0"}}, "{}"}, 429, 0s},
        {"past date",
         {"503 Service Unavailable", {{"Retry-After", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "{}"},
         503,
         0s},
        {"beyond a day",
         {"429 Too Many Requests", {{"Retry-After", "99999999999999999999"}}, ""},
         429,
         24h},
        {"unreadable", {"429 Too Many Requests", {{"Retry-After", "soon"}}, ""}, 429, std::nullopt},
        {"negative", {"429 Too Many Requests", {{"Retry-After", "-5"}}, ""}, 429, std::nullopt},
    };
    auto client = makeClient();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.setPollAnswers({c.answer});
        client->send(poll(), replies.handler());
        ++expected;
        ASSERT_TRUE(replies.waitFor(expected));
        const HttpReply reply = replies.replies().back();
        // An error status such as 404 or 429 still counts as completed; failure speaks of the
        // transfer and not of the server's answer.
        EXPECT_TRUE(reply.completed());
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer.body);
        EXPECT_EQ(reply.retryAfter, c.retryAfter);
    }
}

TEST_F(CurlHttpClientTest, ARetryAfterDateCountsFromNow) {
    // An HTTP date a minute ahead; what the client hands over is the wait left, within the
    // seconds this test itself may take.
    const std::time_t ahead = std::time(nullptr) + 60;
    std::tm utc{};
    // The text written below ends in GMT, so the time must be broken down as UTC and not as local
    // time.
    gmtime_r(&ahead, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    relay.setPollAnswers({{"429 Too Many Requests", {{"Retry-After", date}}, ""}});
    auto client = makeClient();
    client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(1));
    const std::optional<std::chrono::seconds> wait = replies.replies()[0].retryAfter;
    ASSERT_TRUE(wait.has_value());
    // The wait shrinks while the request runs, so it can be below 60 s but not above. The lower
    // bound leaves 30 s for a slow machine.
    EXPECT_LE(*wait, 60s);
    EXPECT_GE(*wait, 30s);
}

TEST_F(CurlHttpClientTest, RepliesUpToTheLimitArriveWhole) {
    // The limit is 2097216 bytes, 64 more than 2 MiB. The same mode fails with the default limit
    // of 1 MiB, so the limit alone decides the outcome.
    auto client = makeClient(2 * 1024 * 1024 + 64);
    relay.setMode("huge");
    client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(1));
    ASSERT_TRUE(replies.bodies()[0].has_value());
    EXPECT_GT(replies.bodies()[0]->size(), 2u * 1024 * 1024);
}

TEST_F(CurlHttpClientTest, RefusesARelayWhoseCertificateIsNotTrusted) {
    CurlHttpClient client;  // system CAs only
    client.send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.bodies()[0], std::nullopt);
    EXPECT_EQ(replies.replies()[0].failure, HttpFailure::Tls);
    // The handshake fails before any HTTP is sent, so the relay must not have seen a request.
    EXPECT_EQ(relay.stats().requests, 0);
}

TEST_F(CurlHttpClientTest, AClosedPortOrABadUrlGivesNoBody) {
    struct Case {
        const char* url;
        HttpFailure failure;
    };
    // The file address names a scheme that libcurl itself can support, so the client has to turn
    // it down; it must not hand over a local file as a reply.
    const Case cases[] = {
        {"https://127.0.0.1:1/api/room", HttpFailure::ConnectionRefused},
        {"not a url", HttpFailure::Other},
        {"file:///etc/hostname", HttpFailure::Other},
    };
    auto client = makeClient();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request = poll();
        request.url = c.url;
        client->send(request, replies.handler());
        ASSERT_TRUE(replies.waitFor(++expected));
        EXPECT_EQ(replies.bodies().back(), std::nullopt);
        EXPECT_EQ(replies.replies().back().failure, c.failure);
    }
}

TEST_F(CurlHttpClientTest, ShutdownEndsOpenTransfersOnceAndPromptly) {
    relay.setMode("stall");
    auto client = makeClient();
    for (int i = 0; i < 3; ++i) client->send(poll(), replies.handler());
    // Makes sure that all three requests have reached the relay, so that the reset below meets
    // open transfers and not ones still waiting to start.
    ASSERT_TRUE(relay.waitForRequests(3, 10s));
    client.reset();
    // Read without waiting: by the time the destructor returns, every handler must have run, once
    // each. Other, and not TimedOut, shows that shutdown ended them and not their 60 s limit.
    const auto ended = replies.replies();
    ASSERT_EQ(ended.size(), 3u);
    for (const HttpReply& reply : ended) EXPECT_EQ(reply.failure, HttpFailure::Other);
}

// A held read whose path stops carrying anything (every packet of its flow dropped, in a network
// namespace of this test process's own) fails once the probes go unanswered, long before its own
// time-out; while the path works, a quiet held read is kept however long it waits.
TEST(CurlDeadPath, AHeldReadWhosePathDiesFailsBeforeItsTimeout) {
    // Moves the calling thread into a new network namespace, which threads started later inherit.
    // Relay and client must therefore be created after this line. The call needs privileges, so a
    // refusal skips the test.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
    // A new network namespace starts with its loopback interface down, and the relay could not be
    // reached without it.
    ASSERT_TRUE(testing::bringLoopbackUp());
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nft";
    testing::FakeRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.error();
    relay.setMode("stall");
    CurlHttpClientOptions options;
    options.extraCaFile = relay.caFile();
    options.deadPathAfter = 2s;
    CurlHttpClient client(options);
    Replies replies;
    HttpRequest held;
    held.url = relay.base() + "/api/room?room=AB12CD&after=0&wait=5";
    held.timeout = 60s;
    client.send(held, replies.handler());
    ASSERT_TRUE(relay.waitForRequests(1, 20s));
    // The 3 s of silence is longer than deadPathAfter, so a client that took mere quiet for a dead
    // path would fail here.
    EXPECT_FALSE(replies.waitFor(1, 3s)) << "a quiet path that answers its probes is kept";

    const std::string port = relay.base().substr(relay.base().rfind(':') + 1);
    // On loopback the packets of both directions pass the input hook, so one chain is enough:
    // dport catches those going to the relay and sport those coming from it. They are dropped and
    // not rejected, so neither end is told that the connection is gone.
    const std::string drop =
        "nft add table inet deadpath && "
        "nft add chain inet deadpath in '{ type filter hook input priority 0 ; }' && "
        "nft add rule inet deadpath in tcp sport " +
        port +
        " drop && "
        "nft add rule inet deadpath in tcp dport " +
        port + " drop";
    // The commands are joined with &&, so a zero result means that the table, the chain and both
    // rules are in place.
    ASSERT_EQ(std::system(drop.c_str()), 0);
    // The 20 s allowed here lie well below the request's own 60 s, so a reply in time can only
    // come from the dead path being noticed.
    ASSERT_TRUE(replies.waitFor(1, 20s)) << "the read still hangs on a dead path";
    const HttpReply reply = replies.replies().front();
    EXPECT_FALSE(reply.completed());
    EXPECT_NE(reply.failure, HttpFailure::TimedOut) << "given up by its probes, not its limit";
}

}  // namespace
}  // namespace lecternix
