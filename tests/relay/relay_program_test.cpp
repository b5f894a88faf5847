// The relay program itself on 127.0.0.1, spoken to by the receiver's own HTTP client and by raw
// sockets for what a client library would never send.
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/relay_limits.h"
#include "relay/room_rules.h"
#include "relay_client.h"
#include "relay_process.h"

namespace lecternix::relay::test {
namespace {

std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

class RelayProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(relay.port(), 0) << "the relay did not start"; }

    RelayProcess relay;
};

TEST_F(RelayProgramTest, TheReceiversRequestsGetRepliesItsParsersAccept) {
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room) << receiver.lastBody.value_or("(no reply)");
    EXPECT_TRUE(isRoomPin(room->pin));
    const std::string key = keyOf(*room);
    EXPECT_EQ(key.size(), kRoomKeyLength);
    EXPECT_EQ(room->pairUrl, relay.origin() + "/?room=" + room->pin + "#k=" + key);

    EXPECT_EQ(receiver.poll(room->pin), (CloudState{0, 1, false}));
    RelayClient phone(relay.origin());
    EXPECT_EQ(phone.command("next", room->pin, key), (CloudState{1, 2, false}));
    EXPECT_EQ(phone.command("blackout", room->pin, key), (CloudState{2, 2, true}));
    EXPECT_EQ(receiver.poll(room->pin), (CloudState{2, 2, true}));
    // Many polls over the one kept-alive connection of the client.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(receiver.poll(room->pin), (CloudState{2, 2, true}));

    EXPECT_FALSE(phone.command("next", room->pin, key + "x"));
    EXPECT_EQ(phone.lastBody, std::optional<std::string>(R"({"error":"not found"})"));
    EXPECT_FALSE(receiver.poll("QQQQQQ"));
}

TEST_F(RelayProgramTest, OversizedAndForeignRequestsAreRefusedOnTheWire) {
    const std::string head = "POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    const std::size_t over = kMaxRequestBodyBytes + 1;
    std::ostringstream overHex;
    overHex << std::hex << over;
    const Case cases[] = {
        {"body over the limit",
         head + "Content-Length: " + std::to_string(over) + "\r\n\r\n" + std::string(over, 'x'),
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked body over the limit",
         head + "Transfer-Encoding: chunked\r\n\r\n" + overHex.str() + "\r\n" +
             std::string(over, 'x') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"head over 8 KiB", head + "X-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"foreign origin",
         head + "Origin: https://evil.example\r\nConnection: close\r\nContent-Length: 31\r\n\r\n" +
             std::string(kCloudCreateBody),
         "HTTP/1.1 403 Forbidden"},
        {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"body at the limit is read",
         head + "Connection: close\r\nContent-Length: " + std::to_string(over - 1) + "\r\n\r\n" +
             std::string(over - 1, ' '),
         "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusLineOf(sendRaw(relay.port(), c.request)), c.statusLine);
    }
}

TEST_F(RelayProgramTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    const std::string poll = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string last =
        "GET /api/room?room=AAAAAA HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string answer = sendRaw(relay.port(), poll + poll + last);
    const std::size_t first = answer.find("HTTP/1.1 200 OK");
    const std::size_t second = answer.find("HTTP/1.1 200 OK", first + 1);
    const std::size_t third = answer.find("HTTP/1.1 404 Not Found", second + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(third, std::string::npos) << answer;
}

TEST_F(RelayProgramTest, ServesThePageForARoomLink) {
    const std::string answer =
        sendRaw(relay.port(), "GET /?room=AB12CD HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(answer.find("Lecternix Cloud Remote"), std::string::npos);
}

TEST(RelayProgram, RoomsEndAfterTheIdleTimeSet) {
    RelayProcess relay({"--room-idle", "1"});
    ASSERT_NE(relay.port(), 0);
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    EXPECT_TRUE(receiver.poll(room->pin));
    std::this_thread::sleep_for(2200ms);
    EXPECT_FALSE(receiver.poll(room->pin));
    EXPECT_EQ(receiver.lastBody, std::optional<std::string>(R"({"error":"not found"})"));
}

TEST(RelayProgram, ALimitedClientIsToldWhenToComeBack) {
    RelayProcess relay;
    ASSERT_NE(relay.port(), 0);
    const std::string create =
        "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: 31\r\n\r\n" +
        std::string(kCloudCreateBody);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(statusLineOf(sendRaw(relay.port(), create)), "HTTP/1.1 200 OK") << i;
    }
    const std::string refused = sendRaw(relay.port(), create);
    EXPECT_EQ(statusLineOf(refused), "HTTP/1.1 429 Too Many Requests");
    EXPECT_NE(refused.find("Retry-After: 60"), std::string::npos);
}

TEST(RelayProgram, RefusesASecondRelayOnTheSamePort) {
    RelayProcess first;
    ASSERT_NE(first.port(), 0);
    ChildProcess second(
        {LECTERNIX_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(first.port())});
    for (int i = 0; i < 100 && second.running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second.running());
}

}  // namespace
}  // namespace lecternix::relay::test
