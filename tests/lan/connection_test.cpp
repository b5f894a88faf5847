#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_http_server.h"
#include "lan/request_framing.h"
#include "net_test_support.h"
#include "platform/asio/asio_network_stack.h"
#include "support/fakes.h"

namespace lecternix::test {
namespace {

using testing::FakeTrust;
using testing::ManualExecutor;

using namespace std::chrono_literals;

// A started server on an ephemeral port of a real stack, with the commands it dispatches, each
// reported pressed. Once started, a thread of the fixture stands in for the main thread and runs
// what is posted, until `pause` is set. What the workers touch is declared before the stack,
// which joins them first.
class ConnectionTest : public ::testing::Test {
protected:
    ManualExecutor mainThread_;
    FakeTrust trust_;
    std::uint16_t port_ = 0;
    std::mutex commandsMutex_;
    std::vector<std::string> commands_;  // guarded by commandsMutex_
    AsioNetworkStack asio_{4};
    RecordingStack stack_{asio_};
    std::shared_ptr<LanHttpServer> server_;
    std::atomic<bool> stopMainThread_{false};
    std::atomic<bool> pause_{false};   // the main thread is busy: it runs nothing meanwhile
    std::atomic<bool> paused_{false};  // the runner has seen `pause_` and runs nothing now
    std::thread mainThreadRunner_;

    // Makes the main thread busy, and waits until it is.
    void pauseMainThread() {
        pause_ = true;
        for (int i = 0; i < 1000 && !paused_; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(paused_);
    }

    // `configure` runs on the new server before it starts.
    void startServer(std::chrono::milliseconds readTimeout = LanHttpServer::kReadTimeout,
                     const std::function<void(LanHttpServer&)>& configure = {}) {
        server_ = std::make_shared<LanHttpServer>(mainThread_, trust_, &stack_, readTimeout);
        if (configure) configure(*server_);
        server_->setOnCommand([this](std::span<const Command> commands) {
            DispatchReport report;
            const std::lock_guard lock(commandsMutex_);
            for (const Command command : commands) {
                commands_.emplace_back(commandName(command));
                report.outcomes.push_back({.pressed = true, .reason = {}});
            }
            return report;
        });
        server_->start(0, [this](std::uint16_t port) { port_ = port; });
        ASSERT_TRUE(mainThread_.waitForPosted(1));
        mainThread_.runAll();
        ASSERT_NE(port_, 0);
        mainThreadRunner_ = std::thread([this] {
            while (!stopMainThread_) {
                paused_ = pause_.load();
                if (paused_) {
                    std::this_thread::sleep_for(5ms);
                } else {
                    mainThread_.runNext(20ms);
                }
            }
        });
    }

    std::string commandRequest(const std::string& command) const {
        return "POST /api/lan-cmd?k=" + server_->token() + "&cmd=" + command +
               " HTTP/1.1\r\nHost: receiver\r\n\r\n";
    }

    // The commands dispatched so far.
    std::vector<std::string> deliveredCommands() {
        const std::lock_guard lock(commandsMutex_);
        return commands_;
    }

    void TearDown() override {
        stopMainThread_ = true;
        if (mainThreadRunner_.joinable()) mainThreadRunner_.join();
        server_.reset();
    }
};

TEST_F(ConnectionTest, AConnectionClosedWithoutSendingGetsNoAnswer) {
    startServer();
    Client client("127.0.0.1", port_);
    ASSERT_TRUE(client.valid());
    client.shutdownSend();
    EXPECT_EQ(client.readUntilClosed(), std::optional<std::string>(""));
}

TEST_F(ConnectionTest, BytesThatAreNotUtf8GetNoAnswer) {
    startServer();
    // 16383 ASCII bytes and then a two-byte character: the read stops inside it.
    std::string cutCharacter = "GET / HTTP/1.1\r\nX-Pad: ";
    cutCharacter.append(kMaxRequestBytes - 1 - cutCharacter.size(), 'a');
    cutCharacter += "\xC3\xA9\r\n\r\n";
    const std::array<std::pair<const char*, std::string>, 3> cases{{
        {"a 0xFF byte", "GET / HTTP/1.1\r\nX-Note: \xFF\r\n\r\n"},
        {"an overlong slash", "GET /\xC0\xAF HTTP/1.1\r\n\r\n"},
        {"the 16384th byte inside a character", cutCharacter},
    }};
    stack_.holdConnections();
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& [name, request] : cases) {
        clients.push_back(std::make_unique<Client>("127.0.0.1", port_));
        ASSERT_TRUE(clients.back()->valid());
        ASSERT_TRUE(clients.back()->send(request));
    }
    // Every byte is there before the one read starts, so each read sees its whole request.
    ASSERT_TRUE(stack_.waitForHeld(cases.size()));
    stack_.releaseConnections();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(clients[i]->readUntilClosed(), std::optional<std::string>(""));
    }
}

TEST_F(ConnectionTest, ARequestOfExactlyTheReadLimitIsRoutedWholeAndLaterBytesAreNeverRead) {
    startServer();
    // The JSON body ends on the 16384th byte. A shorter read cuts it, a longer one appends
    // "garbage" to it: either would make it fail to parse and answer "Unknown cmd".
    const std::string head = "POST /api/lan-cmd?k=" + server_->token() +
                             " HTTP/1.1\r\nContent-Type: application/json\r\n\r\n";
    const std::string json = "{\"cmd\":\"next\"}";
    std::string request = head;
    request.append(kMaxRequestBytes - head.size() - json.size(), ' ');
    request += json;
    ASSERT_EQ(request.size(), kMaxRequestBytes);

    stack_.holdConnections();
    Client client("127.0.0.1", port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send(request + "garbage"));
    ASSERT_TRUE(stack_.waitForHeld(1));
    stack_.releaseConnections();

    const std::optional<std::string> answer = client.readUntilClosed();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\n{\"ok\":true,\"cmd\":\"next\",\"pressed\":true}"));
    EXPECT_EQ(deliveredCommands(), std::vector<std::string>{"next"});
}

TEST_F(ConnectionTest, ASecondRequestOnTheSameConnectionIsNeverAnswered) {
    startServer();
    Client client("127.0.0.1", port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send(commandRequest("next")));
    const std::optional<std::string> first = client.readUntilClosed();
    ASSERT_TRUE(first);
    const std::optional<Answer> answer = splitAnswer(*first);
    ASSERT_TRUE(answer);
    // Exactly one response came, and the server closed after it.
    EXPECT_EQ(answer->body, "{\"ok\":true,\"cmd\":\"next\",\"pressed\":true}");

    client.send(commandRequest("prev"));
    EXPECT_EQ(client.readUntilClosed(), std::optional<std::string>(""));
    EXPECT_EQ(deliveredCommands(), std::vector<std::string>{"next"});
}

TEST_F(ConnectionTest, ContentLengthMatchesTheBodyBytesOnTheWireForEveryRoute) {
    startServer();
    const std::string key = server_->token();
    const std::vector<std::pair<std::string, std::string>> requests{
        {"handset page", "GET / HTTP/1.1\r\n\r\n"},
        {"status", "GET /api/lan-info?k=" + key + " HTTP/1.1\r\n\r\n"},
        {"command", commandRequest("blackout")},
        {"unknown command", commandRequest("NEXT")},
        {"command by GET", "GET /api/lan-cmd?k=" + key + "&cmd=esc HTTP/1.1\r\n\r\n"},
        {"wrong key", "POST /api/lan-cmd?k=wrong&cmd=next HTTP/1.1\r\n\r\n"},
        {"unknown path", "GET /nothing?k=" + key + " HTTP/1.1\r\n\r\n"},
        {"bad request", "GET\r\n\r\n"},
        {"invalid URL", "GET /%zz HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        const std::optional<std::string> bytes = exchange("127.0.0.1", port_, request);
        ASSERT_TRUE(bytes);
        const std::optional<Answer> answer = splitAnswer(*bytes);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->contentLength);
        EXPECT_EQ(*answer->contentLength, answer->body.size());
        EXPECT_FALSE(answer->body.empty());
    }

    // The preflight has no Content-Length and nothing after its head.
    const std::optional<std::string> preflight =
        exchange("127.0.0.1", port_, "OPTIONS /anything HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(preflight);
    ASSERT_TRUE(splitAnswer(*preflight));
    EXPECT_TRUE(splitAnswer(*preflight)->body.empty());
    EXPECT_FALSE(splitAnswer(*preflight)->contentLength);
}

// Requests written in pieces, the next piece 50 ms after the one before: each is routed whole.
TEST_F(ConnectionTest, ARequestWrittenInPiecesIsRoutedWhole) {
    startServer();
    const std::string key = server_->token();
    const std::string jsonHead = "POST /api/lan-cmd?k=" + key +
                                 " HTTP/1.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 15\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* command;
    };
    const std::vector<Case> cases{
        {"head, then the body", {jsonHead, "{\"cmd\": \"next\"}"}, "next"},
        {"the body in three pieces", {jsonHead + "{\"cm", "d\": \"pr", "ev\"}"}, "prev"},
        {"the request line cut",
         {"POST /api/lan-c", "md?k=" + key + "&cmd=esc HTTP/1.1\r\n", "Host: r\r\n\r\n"},
         "esc"},
        {"the blank line cut",
         {"POST /api/lan-cmd?k=" + key + "&cmd=blackout HTTP/1.1\r\n\r", "\n"},
         "blackout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client("127.0.0.1", port_);
        ASSERT_TRUE(client.valid());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(client.send(c.pieces[i]));
        }
        const std::optional<std::string> answer = client.readUntilClosed();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
        EXPECT_TRUE(answer->ends_with("{\"ok\":true,\"cmd\":\"" + std::string(c.command) +
                                      "\",\"pressed\":true}"));
    }
    EXPECT_EQ(deliveredCommands(), (std::vector<std::string>{"next", "prev", "esc", "blackout"}));
}

// Input beyond what the server reads (the rest of an over-long body, a second request) is
// drained before the close, so the connection ends with the answer and a close, not a reset.
TEST_F(ConnectionTest, InputBeyondTheRequestDoesNotResetTheAnswer) {
    startServer();
    const std::string key = server_->token();
    const std::string longBody(20000, 'x');
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a body beyond the read limit",
         "POST /api/lan-cmd?k=" + key + " HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + longBody},
        {"a second request after the first", commandRequest("next") + commandRequest("prev")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Client client("127.0.0.1", port_);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(client.send(bytes));
        const std::optional<std::string> answer = client.readUntilClosed();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 ")) << *answer;
        // A reset would follow the close at once.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(client.wasReset());
    }
    EXPECT_EQ(deliveredCommands(), std::vector<std::string>{"next"});
}

TEST_F(ConnectionTest, AnIdleConnectionIsClosedWithoutAnAnswerAfterTheReadTimeout) {
    startServer(200ms);
    Client idle("127.0.0.1", port_);
    ASSERT_TRUE(idle.valid());
    EXPECT_EQ(idle.readUntilClosed(10s), std::optional<std::string>(""));
    // The server still answers others afterwards.
    const std::optional<std::string> answer = exchange("127.0.0.1", port_, commandRequest("esc"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ConnectionTest, AServerDestroyedAfterAcceptNeverAnswers) {
    for (bool beforeHandOver : {false, true}) {
        SCOPED_TRACE(beforeHandOver ? "gone before the connection reached it"
                                    : "gone while the read was pending");
        RecordingStack stack(asio_);
        auto server = std::make_shared<LanHttpServer>(mainThread_, trust_, &stack);
        std::uint16_t port = 0;
        server->start(0, [&](std::uint16_t bound) { port = bound; });
        ASSERT_TRUE(stack.waitForStates(1));
        mainThread_.runAll();
        ASSERT_NE(port, 0);

        if (beforeHandOver) stack.holdConnections();
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.valid());
        if (beforeHandOver) {
            ASSERT_TRUE(stack.waitForHeld(1));
        } else {
            ASSERT_TRUE(stack.waitForHandedOver(1));
        }
        const std::string request = "GET /api/lan-info?k=" + server->token() + " HTTP/1.1\r\n\r\n";
        server.reset();
        if (beforeHandOver) stack.releaseConnections();
        client.send(request);
        EXPECT_EQ(client.readUntilClosed(), std::optional<std::string>(""));
    }
}

TEST_F(ConnectionTest, SixtyFourClientsAtOnceAreEachAnsweredAndEachCommandHandedOverOnce) {
    startServer();
    constexpr std::size_t kClients = 64;
    const std::array<std::string, 4> names{"next", "prev", "blackout", "esc"};
    std::vector<std::optional<std::string>> answers(kClients);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            answers[i] = exchange("127.0.0.1", port_, commandRequest(names[i % names.size()]));
        });
    }
    for (auto& client : clients) client.join();

    for (std::size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_TRUE(answers[i]);
        EXPECT_TRUE(answers[i]->starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(
            answers[i]->ends_with("\"cmd\":\"" + names[i % names.size()] + "\",\"pressed\":true}"));
    }
    // Every answer left after its command was dispatched.
    std::map<std::string, int> counts;
    for (const std::string& command : deliveredCommands()) ++counts[command];
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"next", 16}, {"prev", 16}, {"blackout", 16}, {"esc", 16}}));
}

// The main thread stalls (a busy desktop) while more commands come than its queue holds: the
// ones over the bound are refused at once, the rest are answered "receiver busy" once the bound
// has passed, every client gets its one answer, and nothing is pressed when the main thread
// comes back.
TEST_F(ConnectionTest, AFloodWhileTheMainThreadIsBusyIsAnsweredWholeAndNothingIsPressedLater) {
    startServer();
    ASSERT_NO_FATAL_FAILURE(pauseMainThread());
    constexpr std::size_t kOver = 8;
    constexpr std::size_t kClients = CommandQueue::kCommandQueueLimit + kOver;
    std::vector<std::optional<std::string>> answers(kClients);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.emplace_back(
            [&, i] { answers[i] = exchange("127.0.0.1", port_, commandRequest("next")); });
    }
    for (auto& client : clients) client.join();
    pause_ = false;

    std::map<std::string, std::size_t> bodies;
    for (const std::optional<std::string>& bytes : answers) {
        ASSERT_TRUE(bytes);
        const std::optional<Answer> answer = splitAnswer(*bytes);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 OK\r\n"));
        ++bodies[answer->body];
    }
    EXPECT_EQ(
        bodies,
        (std::map<std::string, std::size_t>{
            {R"({"ok":true,"cmd":"next","pressed":false,"reason":"receiver busy"})",
             CommandQueue::kCommandQueueLimit},
            {R"({"ok":true,"cmd":"next","pressed":false,"reason":"receiver busy: too many commands waiting"})",
             kOver}}));
    // The main thread runs again: whatever it finds queued is dropped, not pressed. Until it has
    // taken the queue, a command may still find it full.
    const std::string pressedEsc = R"({"ok":true,"cmd":"esc","pressed":true})";
    bool escPressed = false;
    for (int attempt = 0; attempt < 100 && !escPressed; ++attempt) {
        const std::optional<std::string> after =
            exchange("127.0.0.1", port_, commandRequest("esc"));
        ASSERT_TRUE(after);
        escPressed = after->ends_with(pressedEsc);
        if (!escPressed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(escPressed);
    EXPECT_EQ(deliveredCommands(), std::vector<std::string>{"esc"});
}

// A client that closes right after sending still has its key pressed, once, and nothing waits
// on it: the next client is answered as usual.
TEST_F(ConnectionTest, AClientThatClosesBeforeTheAnswerStillHasItsKeyPressedOnce) {
    startServer();
    {
        Client client("127.0.0.1", port_);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(client.send(commandRequest("blackout")));
    }
    const std::optional<std::string> next = exchange("127.0.0.1", port_, commandRequest("prev"));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ends_with(R"({"ok":true,"cmd":"prev","pressed":true})"));
    std::vector<std::string> delivered = deliveredCommands();
    for (int i = 0; i < 500 && delivered.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        delivered = deliveredCommands();
    }
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{"blackout", "prev"}));
}

// Whether every task the main thread had by now has run: a task posted now has run.
bool mainThreadCaughtUp(MainThreadExecutor& mainThread) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    mainThread.post([ran] { *ran = true; });
    for (int i = 0; i < 2000 && !*ran; ++i) std::this_thread::sleep_for(1ms);
    return *ran;
}

TEST_F(ConnectionTest, StatusReadsRunTheirHookOnTheMainThreadWithOneRunPendingAtMost) {
    std::atomic<int> runs{0};
    std::atomic<bool> onMainThread{true};
    startServer(LanHttpServer::kReadTimeout, [&](LanHttpServer& server) {
        server.setAfterStatusRead([&] {
            ++runs;
            if (std::this_thread::get_id() != mainThreadRunner_.get_id()) onMainThread = false;
        });
    });
    const auto read = [this](const std::string& target) {
        Client client("127.0.0.1", port_);
        EXPECT_TRUE(client.valid());
        EXPECT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: receiver\r\n\r\n"));
        return client.readUntilClosed().value_or("");
    };
    const std::string status = "/api/lan-info?k=" + server_->token();

    // Other routes, and the status route with a wrong or no key, run nothing.
    for (const std::string& target :
         {std::string("/api/lan-info?k=wrongkey"), std::string("/api/lan-info"), std::string("/"),
          "/api/lan-nothing?k=" + server_->token()}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(read(target).empty());
    }
    ASSERT_TRUE(mainThreadCaughtUp(mainThread_));
    EXPECT_EQ(runs, 0);

    // Reads while the main thread is busy leave one run, not one each.
    pauseMainThread();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(read(status).starts_with("HTTP/1.1 200 OK"));
    pause_ = false;
    ASSERT_TRUE(mainThreadCaughtUp(mainThread_));
    EXPECT_EQ(runs, 1);

    // Once it has run, the next read runs it again, before the phone can ask anything else.
    EXPECT_TRUE(read(status).starts_with("HTTP/1.1 200 OK"));
    ASSERT_TRUE(mainThreadCaughtUp(mainThread_));
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(onMainThread);
}

TEST_F(ConnectionTest, TheListenerAnswersOnIPv4AndIPv6Loopback) {
    startServer();
    std::vector<std::string> hosts{"127.0.0.1"};
    if (hasIPv6Loopback()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const std::optional<std::string> answer = exchange(host, port_, commandRequest("prev"));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_EQ(deliveredCommands().size(), hosts.size());
}

}  // namespace
}  // namespace lecternix::test
