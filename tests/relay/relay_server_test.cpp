// The HTTP server with the real handler and memory store in this process, on 127.0.0.1, spoken
// to over raw sockets: held requests over a real connection, and what a client that goes away
// leaves behind.
#include "relay/relay_http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/memory_room_store.h"
#include "relay/relay_handler.h"
#include "relay/relay_limits.h"

namespace lecternix::relay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One client connection that the test keeps open, reads from and closes when it chooses.
class Client {
public:
    // A failed socket or connect is not thrown: connected_ is then false and send() returns false,
    // so the ASSERT on the first send reports it.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One ::send call must take the whole request, so a partial write counts as failure.
    // MSG_NOSIGNAL makes writing to a closed connection an error return; without it SIGPIPE would
    // end the whole test process.
    bool send(const std::string& bytes) {
        return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(bytes.size());
    }

    // The next whole answer (head and Content-Length body), or none within `limit`.
    std::optional<std::string> answer(std::chrono::milliseconds limit = 10s) {
        // One deadline covers the whole loop, so an answer that trickles in cannot stretch the
        // limit with each chunk.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is tried before the socket: one recv can bring two pipelined answers, and
            // poll does not report bytes that have already been read.
            if (std::optional<std::string> whole = takeAnswer()) return whole;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            // Less than a whole millisecond rounds down to 0 and ends the wait. The check comes
            // before poll because a negative timeout would make poll wait without limit.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sends FIN: the client writes no more but still reads.
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
    // True once the server has closed the connection (within `limit`), with nothing more sent.
    bool closedByServer(std::chrono::milliseconds limit = 10s) {
        pollfd ready{fd_, POLLIN, 0};
        if (!buffered_.empty() || ::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        char chunk[1];
        return ::recv(fd_, chunk, sizeof chunk, 0) == 0;
    }

private:
    // Cuts one answer off the front and leaves the bytes behind it for the next call. With the
    // blank line at offset 100 and Content-Length 3, it needs 100 + 4 + 3 = 107 bytes and returns
    // none until they are there.
    std::optional<std::string> takeAnswer() {
        const std::size_t headEnd = buffered_.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::nullopt;
        const std::string field = "Content-Length: ";
        const std::size_t at = buffered_.find(field);
        // A missing field gives npos, the largest size_t, so it fails this comparison just as a
        // match inside the body does, and the length is taken as 0.
        const std::size_t length =
            at < headEnd ? std::stoul(buffered_.substr(at + field.size())) : 0;
        if (buffered_.size() < headEnd + 4 + length) return std::nullopt;
        std::string whole = buffered_.substr(0, headEnd + 4 + length);
        buffered_.erase(0, whole.size());
        return whole;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffered_;
};

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string get(const std::string& target, const std::string& key = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (key.empty() ? "" : "X-Room-Key: " + key + "\r\n") + "\r\n";
}

std::string post(const Json& body) {
    const std::string text = body.dump();
    return "POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

class RelayServerTest : public ::testing::Test {
protected:
    explicit RelayServerTest(RelayServerSettings settings = {2, 64, {}}) : server(settings) {}

    void SetUp() override {
        // Port 0 lets the system choose a free port, so test processes running side by side do not
        // collide.
        const auto bound = server.listen("127.0.0.1", 0);
        ASSERT_TRUE(std::holds_alternative<std::uint16_t>(bound));
        port = std::get<std::uint16_t>(bound);
        running = std::thread([this] { server.runUntilSignal(handler); });
        Client creator(port);
        ASSERT_TRUE(creator.send(post({{"action", "create"}, {"total", 120}})));
        const std::optional<std::string> created = creator.answer();
        ASSERT_TRUE(created);
        const Json room = Json::parse(bodyOf(*created));
        pin = room.at("room").get<std::string>();
        key = room.at("key").get<std::string>();
    }
    void TearDown() override {
        // The loop must be told to stop before the join, which would otherwise wait on it.
        // TearDown also runs after a failed SetUp, when the thread may not have been started,
        // hence the joinable() test.
        server.stop();
        if (running.joinable()) running.join();
    }

    // Waits (bounded) until the handler holds `count` requests.
    bool holdsSoon(std::size_t count) {
        // 500 looks 10 ms apart give about 5 s. The count must match exactly, so this can wait for
        // a number to fall as well as to rise.
        for (int i = 0; i < 500; ++i) {
            if (handler.heldRequests() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string logRead(std::int64_t after) {
        return get("/api/room?room=" + pin + "&after=" + std::to_string(after) + "&wait=5", key);
    }
    // The phone's read: is the room followed by its own receiver?
    std::optional<bool> following() {
        Client phone(port);
        if (!phone.send(get("/api/room?room=" + pin + "&phone=1", key))) return std::nullopt;
        const std::optional<std::string> answer = phone.answer();
        if (!answer) return std::nullopt;
        return Json::parse(bodyOf(*answer)).at("following").get<bool>();
    }

    MemoryRoomStore store{RelayLimits{}};
    RelayHttpServer server;
    RelayHandler handler{{"http://127.0.0.1", "http://127.0.0.1", {}, 60}, store, server.timers()};
    std::thread running;
    std::uint16_t port = 0;
    std::string pin;
    std::string key;
};

TEST_F(RelayServerTest, AHeldReadIsAnsweredOnItsConnectionWhenAPhoneCommands) {
    Client receiver(port);
    ASSERT_TRUE(receiver.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    Client phone(port);
    ASSERT_TRUE(phone.send(post({{"action", "next"}, {"room", pin}, {"key", key}, {"id", "t"}})));
    ASSERT_TRUE(phone.answer());
    const std::optional<std::string> woken = receiver.answer();
    ASSERT_TRUE(woken);
    Json commands = Json::parse(bodyOf(*woken)).at("commands");
    ASSERT_EQ(commands.size(), 1U);
    const Json left = commands[0].at("left");
    EXPECT_TRUE(left.is_number_integer() && left >= 0 && left <= 3000) << left;
    commands[0].erase("left");
    EXPECT_EQ(commands, Json::parse(R"([{"seq":1,"action":"next","id":"t"}])"));
    // The connection goes on: the next held read on it, and a request pipelined behind that.
    ASSERT_TRUE(receiver.send(logRead(1) + get("/healthz")));
    ASSERT_TRUE(holdsSoon(1));
    ASSERT_TRUE(phone.send(post({{"action", "prev"}, {"room", pin}, {"key", key}})));
    ASSERT_TRUE(phone.answer());
    const std::optional<std::string> second = receiver.answer();
    ASSERT_TRUE(second);
    EXPECT_EQ(Json::parse(bodyOf(*second)).at("commands").at(0).at("action"), "prev");
    const std::optional<std::string> health = receiver.answer();
    ASSERT_TRUE(health);
    EXPECT_EQ(bodyOf(*health), "ok\n");
}

TEST_F(RelayServerTest, AHeldReadWhoseClientClosesIsFreedAtOnce) {
    std::vector<std::unique_ptr<Client>> receivers;
    for (int i = 0; i < 5; ++i) {
        receivers.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(receivers.back()->send(logRead(0)));
    }
    ASSERT_TRUE(holdsSoon(5));
    receivers[1]->close();
    receivers[3]->close();
    EXPECT_TRUE(holdsSoon(3)) << "freed without waiting for a command or the 5 s";
    Client phone(port);
    ASSERT_TRUE(phone.send(post({{"action", "next"}, {"room", pin}, {"key", key}})));
    ASSERT_TRUE(phone.answer());
    for (int i : {0, 2, 4}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(receivers[static_cast<std::size_t>(i)]->answer());
    }
    EXPECT_TRUE(holdsSoon(0));
}

// A receiver that quits or crashes: the kernel closes its held read's connection, and the room
// is no longer followed from that moment, not seconds later.
TEST_F(RelayServerTest, FollowingEndsWhenTheLastHeldReadsConnectionCloses) {
    Client first(port);
    Client second(port);
    ASSERT_TRUE(first.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    ASSERT_TRUE(second.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(2));
    EXPECT_EQ(following(), true);
    first.close();
    ASSERT_TRUE(holdsSoon(1));
    EXPECT_EQ(following(), true) << "a later held read still follows";
    second.close();
    ASSERT_TRUE(holdsSoon(0));
    // The close's mark reaches the store right after the hold is freed; bounded, and far
    // below the 5 s hold and the 2 s grace.
    std::optional<bool> now = following();
    for (int i = 0; i < 50 && now != false; ++i) {
        std::this_thread::sleep_for(10ms);
        now = following();
    }
    EXPECT_EQ(now, false);
}

TEST_F(RelayServerTest, AWaitingCommandIsAnsweredWhenTheReceiverReportsItsOutcome) {
    Client receiver(port);
    ASSERT_TRUE(receiver.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    Client phone(port);
    ASSERT_TRUE(phone.send(
        post({{"action", "blackout"}, {"room", pin}, {"key", key}, {"id", "b1"}, {"wait", 5}})));
    // The receiver's answer is taken first: until then, the one held request counted below could
    // be the receiver's read instead of the phone's command.
    const std::optional<std::string> read = receiver.answer();
    ASSERT_TRUE(read);
    ASSERT_TRUE(holdsSoon(1)) << "the phone's command waits";
    ASSERT_TRUE(receiver.send(post({{"action", "outcome"},
                                    {"room", pin},
                                    {"key", key},
                                    {"outcomes", {{{"seq", 1}, {"pressed", true}}}}})));
    ASSERT_TRUE(receiver.answer());
    const std::optional<std::string> answered = phone.answer();
    ASSERT_TRUE(answered);
    const Json body = Json::parse(bodyOf(*answered));
    EXPECT_EQ(body.at("outcome"), Json::parse(R"({"pressed":true})"));
    EXPECT_EQ(body.at("command").at("id"), "b1");
}

// A client that half-closes after its held read still gets the answer (at once: a close looks
// the same); one that pipes more behind its held read than the read buffer keeps is still freed
// when it goes, and is answered on a connection that then closes.
TEST_F(RelayServerTest, HalfClosedAndOverFedHeldReadsAreAnsweredOrFreed) {
    Client halfClosed(port);
    ASSERT_TRUE(halfClosed.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    halfClosed.shutdownSend();
    const std::optional<std::string> answer = halfClosed.answer();
    ASSERT_TRUE(answer) << "answered, not dropped";
    EXPECT_EQ(Json::parse(bodyOf(*answer)).at("commands"), Json::array());
    EXPECT_TRUE(halfClosed.closedByServer());
    EXPECT_TRUE(holdsSoon(0));

    const std::string flood(200 * 1024, 'x');
    Client goes(port);
    ASSERT_TRUE(goes.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    ASSERT_TRUE(goes.send(flood));
    goes.close();
    EXPECT_TRUE(holdsSoon(0)) << "freed when its client went, whatever it sent";

    // More than both ends' socket buffers can hold: once it is sent, the relay has read far past
    // its read buffer.
    const std::string deluge(16 * 1024 * 1024, 'x');
    Client stays(port);
    ASSERT_TRUE(stays.send(logRead(0)));
    ASSERT_TRUE(holdsSoon(1));
    ASSERT_TRUE(stays.send(deluge));
    Client phone(port);
    ASSERT_TRUE(phone.send(post({{"action", "next"}, {"room", pin}, {"key", key}})));
    ASSERT_TRUE(phone.answer());
    const std::optional<std::string> woken = stays.answer();
    ASSERT_TRUE(woken);
    EXPECT_NE(woken->find("Connection: close\r\n"), std::string::npos) << *woken;
    EXPECT_EQ(Json::parse(bodyOf(*woken)).at("commands").size(), 1U);
}

// A server with room for six connections and three held requests.
class CappedServerTest : public RelayServerTest {
protected:
    CappedServerTest() : RelayServerTest({2, 64, {}, 6, 3}) {}
};

// Past the held cap a read by PIN alone is refused with Retry-After, and one made with the key
// makes a PIN-only one give way; at the connection cap a new connection closes an idle one.
TEST_F(CappedServerTest, HeldReadsByPinGiveWayToTheKeyAndIdleConnectionsToNewOnes) {
    std::vector<std::unique_ptr<Client>> byPin;
    for (int i = 0; i < 3; ++i) {
        byPin.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(byPin.back()->send(get("/api/room?room=" + pin + "&after=0&wait=25")));
        ASSERT_TRUE(holdsSoon(static_cast<std::size_t>(i) + 1));
    }
    Client refused(port);
    ASSERT_TRUE(refused.send(get("/api/room?room=" + pin + "&after=0&wait=25")));
    const std::optional<std::string> refusal = refused.answer();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->substr(0, refusal->find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refusal->find("Retry-After: " + std::to_string(kHeldRetryAfterSeconds) + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(refused.closedByServer());

    Client receiver(port);
    ASSERT_TRUE(receiver.send(logRead(0)));
    const std::optional<std::string> gaveWay = byPin.front()->answer();
    ASSERT_TRUE(gaveWay) << "the longest-held PIN-only read made way";
    EXPECT_EQ(gaveWay->substr(0, gaveWay->find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    ASSERT_TRUE(holdsSoon(3));

    // Three held, the receiver's among them; two idle kept-alive connections fill the cap.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->send(get("/healthz")));
        ASSERT_TRUE(idle.back()->answer());
    }
    Client phone(port);
    ASSERT_TRUE(phone.send(post({{"action", "next"}, {"room", pin}, {"key", key}})));
    const std::optional<std::string> tapped = phone.answer();
    ASSERT_TRUE(tapped) << "a new phone is served at the cap";
    EXPECT_EQ(tapped->substr(0, tapped->find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle.front()->closedByServer()) << "the longest-idle connection made room";
    const std::optional<std::string> woken = receiver.answer();
    ASSERT_TRUE(woken) << "the receiver's read was kept";
    EXPECT_EQ(Json::parse(bodyOf(*woken)).at("commands").size(), 1U);
}

// Phones tapping as fast as they can while each room's receiver reads its log with held reads:
// every tap arrives once, in the order it was applied, whatever lands between two reads.
TEST_F(RelayServerTest, EveryTapReachesTheHeldReaderOnceAndInOrder) {
    // Fewer than the 256 commands a room's log keeps, so even a reader that falls behind misses
    // none.
    constexpr int kTaps = 150;
    const char* const actions[] = {"next", "blackout", "prev", "next", "blackout"};
    std::vector<std::string> seen;
    // The thread shows trouble by returning early: seen then stays short and the comparison at the
    // end fails.
    std::thread receiverThread([&] {
        Client receiver(port);
        std::int64_t after = 0;
        // At most 600 reads, so answers without commands cannot keep the thread going for ever.
        for (int asks = 0; asks < 4 * kTaps && after < kTaps; ++asks) {
            if (!receiver.send(logRead(after))) return;
            const std::optional<std::string> answer = receiver.answer();
            if (!answer) return;
            const Json body = Json::parse(bodyOf(*answer));
            for (const Json& command : body.at("commands")) {
                if (command.at("seq") != after + 1) return;  // a gap or a repeat: stop short
                seen.push_back(command.at("id").get<std::string>() + "=" +
                               command.at("action").get<std::string>());
                ++after;
            }
        }
    });
    Client phone(port);
    std::vector<std::string> sent;
    for (int i = 0; i < kTaps; ++i) {
        const std::string id = "tap-" + std::to_string(i);
        const char* action = actions[i % std::size(actions)];
        ASSERT_TRUE(
            phone.send(post({{"action", action}, {"room", pin}, {"key", key}, {"id", id}})));
        // Waiting for each answer before the next tap makes the order of sent the order in which
        // the taps were applied.
        ASSERT_TRUE(phone.answer());
        sent.push_back(id + "=" + action);
    }
    // seen is filled without a lock, so it must not be read before the join.
    receiverThread.join();
    EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace lecternix::relay
