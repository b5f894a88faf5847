#include "platform/curl/curl_http_client.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_relay.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// Collects replies from the client's worker thread.
class Replies {
public:
    HttpClient::ReplyHandler handler() {
        return [this](std::optional<std::string> body) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(std::move(body));
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return bodies_.size() >= count; });
    }
    std::vector<std::optional<std::string>> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> bodies_;
    std::vector<std::thread::id> threads_;
};

class CurlHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.ok()) << relay.error(); }

    std::unique_ptr<CurlHttpClient> makeClient(std::size_t maxReplyBytes = 1024 * 1024) {
        CurlHttpClientOptions options;
        options.extraCaFile = relay.caFile();
        options.maxReplyBytes = maxReplyBytes;
        return std::make_unique<CurlHttpClient>(options);
    }

    HttpRequest poll(std::chrono::milliseconds timeout = 60s) {
        HttpRequest request;
        request.url = relay.base() + "/api/room?room=AB12CD";
        request.timeout = timeout;
        request.bypassCache = true;
        return request;
    }

    std::string host() const { return relay.base().substr(std::string("https://").size()); }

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
    ASSERT_TRUE(replies.waitFor(1));
    client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(2));

    EXPECT_EQ(relay.request(0),
              "POST /api/room HTTP/1.1\r\nHost: " + host() +
                  "\r\nContent-Type: application/json\r\nOrigin: " + relay.base() +
                  "\r\nContent-Length: 31\r\n\r\n"
                  "{\"action\":\"create\",\"total\":120}");
    EXPECT_EQ(relay.request(1),
              "GET /api/room?room=AB12CD HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(replies.bodies()[0], std::optional<std::string>("{\"room\":\"AB12CD\"}"));
}

TEST_F(CurlHttpClientTest, CallsEachHandlerOnceOnTheWorkerThread) {
    auto client = makeClient();
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) client->send(poll(), replies.handler());
    ASSERT_TRUE(replies.waitFor(kRequests));
    client.reset();  // joins the worker: no late second call can follow
    const auto bodies = replies.bodies();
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
        ASSERT_TRUE(replies.waitFor(i + 1));
    }
    const auto stats = relay.stats();
    EXPECT_EQ(stats.requests, static_cast<int>(kRequests));
    EXPECT_EQ(stats.connections, 1);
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
        EXPECT_EQ(request.find("If-"), std::string::npos) << request;
        EXPECT_EQ(request.rfind("GET ", 0), 0u) << request;
    }
}

TEST_F(CurlHttpClientTest, FailedTransfersGiveNoBody) {
    struct Case {
        const char* mode;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"reset", 60s},
        {"huge", 60s},     // a 2 MiB reply passes the 1 MiB limit
        {"stream", 60s},   // an endless reply passes it too, long before the time-out
        {"stall", 300ms},  // no answer within the time-out
    };
    auto client = makeClient();
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        relay.setMode(c.mode);
        client->send(poll(c.timeout), replies.handler());
        ++expected;
        ASSERT_TRUE(replies.waitFor(expected));
        EXPECT_EQ(replies.bodies().back(), std::nullopt);
    }
}

TEST_F(CurlHttpClientTest, RepliesUpToTheLimitArriveWhole) {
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
    EXPECT_EQ(relay.stats().requests, 0);
}

TEST_F(CurlHttpClientTest, AClosedPortOrABadUrlGivesNoBody) {
    auto client = makeClient();
    HttpRequest closed = poll();
    closed.url = "https://127.0.0.1:1/api/room";
    client->send(closed, replies.handler());
    HttpRequest bad = poll();
    bad.url = "not a url";
    client->send(bad, replies.handler());
    HttpRequest otherScheme = poll();
    otherScheme.url = "file:///etc/hostname";
    client->send(otherScheme, replies.handler());
    ASSERT_TRUE(replies.waitFor(3));
    for (const auto& body : replies.bodies()) EXPECT_EQ(body, std::nullopt);
}

TEST_F(CurlHttpClientTest, ShutdownEndsOpenTransfersOnceAndPromptly) {
    relay.setMode("stall");
    auto client = makeClient();
    for (int i = 0; i < 3; ++i) client->send(poll(), replies.handler());
    ASSERT_TRUE(relay.waitForRequests(3, 10s));
    client.reset();
    const auto bodies = replies.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (const auto& body : bodies) EXPECT_EQ(body, std::nullopt);
}

}  // namespace
}  // namespace lecternix
