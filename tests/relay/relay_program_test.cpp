// The relay program itself on 127.0.0.1, spoken to by the receiver's own HTTP client and by raw
// sockets for what a client library would never send.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "relay/relay_limits.h"
#include "relay/room_rules.h"
#include "relay_client.h"
#include "relay_process.h"

namespace lecternix::relay::test {
namespace {

// Without a line end, find gives npos and the whole answer comes back. The empty string that
// sendRaw returns when it can't connect stays empty, so it fails a comparison with a status line
// instead of crashing.
std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Every status line in `answer`, in order (no body the relay sends holds "HTTP/1.").
std::vector<std::string> statusLinesOf(const std::string& answer) {
    std::vector<std::string> lines;
    // Starting again at at + 1 steps past the match just found. Two pipelined answers give two
    // entries, which is how the tests count the requests the relay believed it had read.
    for (std::size_t at = answer.find("HTTP/1."); at != std::string::npos;
         at = answer.find("HTTP/1.", at + 1)) {
        // If the last status line was cut off, npos - at is a huge length and substr stops at the
        // end of the text.
        lines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
    }
    return lines;
}

// Builds a create request that ends its connection, so sendRaw returns as soon as the relay closes
// and not after its time limit. extraHeaders must hold complete lines, each with its own \r\n. The
// length 31 is written by hand and must match kCloudCreateBody: if the body grows or shrinks,
// change it here, in the other tests that write 31, and in the chunk size 1f.
std::string createBytes(const std::string& extraHeaders = {}) {
    return "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeaders +
           "Content-Length: 31\r\n\r\n" + std::string(kCloudCreateBody);
}

// Each test gets a fixture object of its own and with it a new relay, so rooms and request counts
// do not carry over from one test to the next.
class RelayProgramTest : public ::testing::Test {
protected:
    // The port stays 0 when the relay printed no listening line. A fatal failure in SetUp makes
    // gtest skip the test body, which would otherwise talk to port 0.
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
    // The key stands after the #, and browsers do not send that part of a URL to the server.
    EXPECT_EQ(room->pairUrl, relay.origin() + "/?room=" + room->pin + "#k=" + key);

    // The values are seq, slide and blackout. A new room is at {0, 1, false}; next raises seq and
    // slide to {1, 2, false}; blackout raises seq again but leaves the slide, giving {2, 2, true}.
    EXPECT_EQ(receiver.poll(room->pin), (CloudState{0, 1, false}));
    RelayClient phone(relay.origin());
    EXPECT_EQ(phone.command("next", room->pin, key), (CloudState{1, 2, false}));
    EXPECT_EQ(phone.command("blackout", room->pin, key), (CloudState{2, 2, true}));
    EXPECT_EQ(receiver.poll(room->pin), (CloudState{2, 2, true}));
    // Many polls over the one kept-alive connection of the client.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(receiver.poll(room->pin), (CloudState{2, 2, true}));

    // A wrong key gets the same body as a room that does not exist, so the reply does not tell
    // whether the PIN is in use.
    EXPECT_FALSE(phone.command("next", room->pin, key + "x"));
    EXPECT_EQ(phone.lastBody, std::optional<std::string>(R"({"error":"not found"})"));
    EXPECT_FALSE(receiver.poll("QQQQQQ"));
}

TEST_F(RelayProgramTest, OversizedAndForeignRequestsAreRefusedOnTheWire) {
    // The blank line that ends a head is missing here, because each case adds its own fields and
    // then the blank line.
    const std::string head = "POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // One byte over the limit must give 413. The last case sends over - 1 bytes, exactly the
    // limit, and gets 400 instead: that body was accepted by size and refused for its content,
    // which is all spaces.
    const std::size_t over = kMaxRequestBodyBytes + 1;
    std::ostringstream overHex;
    // A chunk's size is written in hexadecimal, while Content-Length is decimal.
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

TEST_F(RelayProgramTest, BodiesOfUnknownLengthAreRefusedAndNeverReadAsRequests) {
    // What an attacker hides in the body: read as a request of its own it would be answered.
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /api/room HTTP/1.1\r\nHost: x\r\n";
    // 1f is hexadecimal for 31, the length of the create body; the chunk of size 0 then ends the
    // message.
    const std::string chunkedCreate = "1f\r\n" + std::string(kCloudCreateBody) + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> statusLines;
    };
    // The refused cases expect exactly one status line. A second one would mean that the relay
    // went on reading after the bad head and answered the request hidden behind it.
    const std::vector<std::string> refused = {"HTTP/1.1 400 Bad Request"};
    const Case cases[] = {
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, refused},
        {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
         refused},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, refused},
        {"gzip on a GET",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, refused},
        {"identity, then chunked in a second field",
         post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedCreate + smuggled,
         refused},
        {"chunked twice",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCreate +
             smuggled,
         refused},
        {"chunked beside Content-Length",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedCreate +
             smuggled,
         refused},
        {"Content-Length beside chunked",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunkedCreate +
             smuggled,
         refused},
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: 35\r\n\r\n" + smuggled,
         refused},
        // Chunked alone is read, and what follows the last chunk is the next request.
        {"chunked",
         post + "Transfer-Encoding: chunked\r\n\r\n" + chunkedCreate + smuggled,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted chunked case has no Connection: close, so the relay keeps the connection
        // and sendRaw waits its whole limit. Two seconds instead of the default five keeps that
        // wait short.
        const std::string answer = sendRaw(relay.port(), c.request, 2s);
        EXPECT_EQ(statusLinesOf(answer), c.statusLines) << answer;
        // Once the length of a body is unknown, nobody can say where the next request begins, so
        // the refusal must also announce that the connection ends.
        if (c.statusLines == refused) {
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        }
    }
}

TEST_F(RelayProgramTest, AbsoluteTargetsHeadAndAllowAnswerAsAServerMust) {
    // Holds the Host field, Connection: close and the blank line that ends the head, so it has to
    // come last in a request.
    const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> statusLines;
        std::vector<std::string> contains;
    };
    // An absolute target is answered by its path, whatever host it names, and one without a path
    // counts as the page at /. In the HEAD case the length 3 is that of "ok\n", the body a GET
    // would have had; the next status line follows the blank line directly, which proves that
    // those three bytes were not sent.
    const Case cases[] = {
        {"absolute health check",
         "GET http://127.0.0.1/healthz HTTP/1.1\r\n" + close,
         {"HTTP/1.1 200 OK"},
         {"\r\n\r\nok\n"}},
        {"absolute room poll",
         "GET HTTP://relay.example.org:8800/api/room?room=AAAAAA HTTP/1.1\r\n" + close,
         {"HTTP/1.1 404 Not Found"},
         {R"({"error":"not found"})"}},
        {"absolute page",
         "GET https://relay.example.org HTTP/1.1\r\n" + close,
         {"HTTP/1.1 200 OK"},
         {"Lecternix Cloud Remote"}},
        // A HEAD's answer has the GET's length and no body: the next answer follows the head.
        {"HEAD health check, then GET",
         "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\n" + close,
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
         {"Content-Length: 3\r\n\r\nHTTP/1.1 200 OK", "\r\n\r\nok\n"}},
        {"HEAD page", "HEAD / HTTP/1.1\r\n" + close, {"HTTP/1.1 200 OK"}, {"text/html"}},
        {"DELETE room",
         "DELETE /api/room HTTP/1.1\r\n" + close,
         {"HTTP/1.1 405 Method Not Allowed"},
         {"Allow: GET, HEAD, POST\r\n"}},
        {"POST health check",
         "POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n" + close,
         {"HTTP/1.1 405 Method Not Allowed"},
         {"Allow: GET, HEAD\r\n"}},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + close, {"HTTP/1.1 400 Bad Request"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = sendRaw(relay.port(), c.request);
        EXPECT_EQ(statusLinesOf(answer), c.statusLines) << answer;
        for (const std::string& part : c.contains) {
            EXPECT_NE(answer.find(part), std::string::npos) << part << " in\n" << answer;
        }
    }
    // The table can state only what an answer contains, so the missing body of a HEAD is checked
    // on its own.
    const std::string head = sendRaw(relay.port(), "HEAD / HTTP/1.1\r\n" + close);
    EXPECT_EQ(head.find("Lecternix Cloud Remote"), std::string::npos) << "no body after HEAD";
}

// Reads from `fd` until the relay closes it or `limit` passes; true when it closed.
bool closedWithin(int fd, std::chrono::milliseconds limit, std::string* read = nullptr) {
    // The deadline is set once and not renewed on each read, so a peer that keeps sending a few
    // bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The remaining time is checked before poll because a negative timeout would make poll
        // wait without end. A timeout and a poll error both count as not closed.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 is an orderly close and -1 an error such as a reset; either way the connection is over
        // for the caller.
        if (got <= 0) return true;
        if (read != nullptr) read->append(chunk, static_cast<std::size_t>(got));
    }
}

TEST_F(RelayProgramTest, AConnectionWithoutACompleteHeadIsCutLongBeforeAnIdleOne) {
    const std::string poll = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // One connection gets a whole request and the other half a head, so the two time limits can be
    // told apart within one run of the relay.
    const int served = connectFrom("127.0.0.1", relay.port());
    const int slow = connectFrom("127.0.0.1", relay.port());
    ASSERT_GE(served, 0);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(served, poll.data(), poll.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(poll.size()));
    const std::string part = "GET /healthz HTTP/1.1\r\nHost:";
    ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    // Far less than the 30 s an idle kept-alive connection has.
    EXPECT_TRUE(closedWithin(slow, 15s)) << "a head that never completes holds its connection";
    // The connection that sent a whole request is still kept.
    std::string answers;
    // Checks that the connection is still open after the slow one was cut, and at the same time
    // moves the first answer into answers.
    EXPECT_FALSE(closedWithin(served, 200ms, &answers));
    ASSERT_EQ(::send(served, poll.data(), poll.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(poll.size()));
    // The result is ignored because the connection should stay open and the call then lasts its
    // full second; what matters is the second answer it collects. Two status lines in the end show
    // that the same connection served a request before and after the wait.
    closedWithin(served, 1s, &answers);
    EXPECT_EQ(statusLinesOf(answers),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
    ::close(served);
    ::close(slow);
}

TEST(RelayProgram, EveryForwardedFieldIsReadSoAClientWrittenOneIsNotBelieved) {
    RelayProcess relay({"--trusted-proxy", "127.0.0.1/32"});
    ASSERT_NE(relay.port(), 0);
    // As HAProxy's `option forwardfor` forwards it: the client's own field first, the proxy's
    // field with the address it saw last; the client writes a new address every time.
    for (int i = 0; i < 10; ++i) {
        const std::string fields = "X-Forwarded-For: 203.0.113." + std::to_string(i) +
                                   "\r\nX-Forwarded-For: 198.51.100.7:40000\r\n";
        ASSERT_EQ(statusLineOf(sendRaw(relay.port(), createBytes(fields))), "HTTP/1.1 200 OK") << i;
    }
    const std::string spoofed =
        "X-Forwarded-For: 203.0.113.99\r\nX-Forwarded-For: 198.51.100.7\r\n";
    EXPECT_EQ(statusLineOf(sendRaw(relay.port(), createBytes(spoofed))),
              "HTTP/1.1 429 Too Many Requests");
    // An IPv6 client rotating addresses within its /64 is one client.
    for (int i = 0; i < 10; ++i) {
        // The first four groups, 2001:db8:7:7, are the 64 bits that are counted. The address after
        // the loop, 2001:db8:7:7:ffff::1, differs only after them and so is the eleventh create of
        // the same client. It also comes without brackets or port, so both spellings are read.
        const std::string field =
            "X-Forwarded-For: [2001:db8:7:7::" + std::to_string(i + 1) + "]:443\r\n";
        ASSERT_EQ(statusLineOf(sendRaw(relay.port(), createBytes(field))), "HTTP/1.1 200 OK") << i;
    }
    EXPECT_EQ(statusLineOf(
                  sendRaw(relay.port(), createBytes("X-Forwarded-For: 2001:db8:7:7:ffff::1\r\n"))),
              "HTTP/1.1 429 Too Many Requests");
}

TEST(RelayProgram, ThePublicOriginIsNormalisedOnce) {
    RelayProcess relay({"--public-origin", "https://Relay.Example.org:443"});
    ASSERT_NE(relay.port(), 0);
    // The request carries the origin as a browser writes it. Compared with the option's raw text,
    // with its capitals and :443, it would not match and would be refused as foreign.
    const std::string answer =
        sendRaw(relay.port(), createBytes("Origin: https://relay.example.org\r\n"));
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find(R"("pairUrl":"https://relay.example.org/?room=)"), std::string::npos)
        << answer;
}

TEST(RelayProgram, CreatesAtTheRoomCapGetServiceUnavailableUntilRoomsEnd) {
    RelayProcess relay({"--max-rooms", "2", "--room-idle", "1"});
    ASSERT_NE(relay.port(), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(statusLineOf(sendRaw(relay.port(), createBytes())), "HTTP/1.1 200 OK") << i;
    }
    // The third create meets the cap of two while both rooms are still alive, as each lasts at
    // least its idle second.
    const std::string full = sendRaw(relay.port(), createBytes());
    EXPECT_EQ(statusLineOf(full), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(full.find("Retry-After: "), std::string::npos) << full;
    std::string again;
    // Tries for at least 4 s (40 pauses of 100 ms) and stops at the first success, so the test
    // doesn't rely on the exact moment at which idle rooms are removed. The first round always
    // runs, since again starts empty.
    for (int i = 0; i < 40 && statusLineOf(again) != "HTTP/1.1 200 OK"; ++i) {
        std::this_thread::sleep_for(100ms);
        again = sendRaw(relay.port(), createBytes());
    }
    EXPECT_EQ(statusLineOf(again), "HTTP/1.1 200 OK") << "rooms ended and made room";
}

// Under a memory ceiling rooms are refused with 503 before they could exhaust it: 8 MiB holds
// 128 rooms of 32 KiB in its half; creates from many clients (forwarded by a trusted proxy)
// stop there.
TEST(RelayProgram, CreatesBeyondTheMemoryCeilingGetServiceUnavailable) {
    // The proxy option lets the loop below appear as many clients over one real address.
    RelayProcess relay({"--max-memory", "8M", "--trusted-proxy", "127.0.0.1/32"});
    ASSERT_NE(relay.port(), 0);
    const std::int64_t rooms = roomsWithinMemory(8ULL << 20);
    // Pins the number down, because the loop uses it as the last part of an IPv4 address, which
    // must stay below 256.
    ASSERT_EQ(rooms, 128);
    // Runs one time more than there are rooms: i from 0 to 127 succeeds and i = 128 gets 503. With
    // a client address of its own for each create, the limit of ten per client is never reached
    // and cannot answer 429 in place of the ceiling.
    for (std::int64_t i = 0; i <= rooms; ++i) {
        const std::string client = "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n";
        const std::string answer = sendRaw(relay.port(), createBytes(client));
        SCOPED_TRACE(i);
        ASSERT_EQ(statusLineOf(answer),
                  i < rooms ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable");
    }
}

TEST(RelayProgram, OneAddressHoldingManyConnectionsLeavesOthersServed) {
    // The relay with a user's descriptor limit; the attacker opens more connections than it has
    // descriptors, from one address, in two processes (each within the same limit itself).
    RelayProcess relay({}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
    ASSERT_NE(relay.port(), 0);
    // Two processes with 600 each try 1200 connections, more than the relay's 1024 descriptors.
    constexpr int kPerProcess = 600;
    constexpr char kAttacker[] = "127.0.0.5";
    // Each connection sends a request and is kept alive: of use to the relay, it stays open.
    const std::string poll = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    // Failed connects are skipped and the result of send is ignored, since the relay may close a
    // connection at any moment here. held gets the descriptors that did connect, and the caller
    // owns them.
    const auto holdConnections = [&](std::vector<int>& held) {
        for (int i = 0; i < kPerProcess; ++i) {
            const int fd = connectFrom(kAttacker, relay.port());
            if (fd < 0) continue;
            held.push_back(fd);
            (void)!::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
        }
    };
    // ready carries the helper's count to this process, and release tells the helper that it may
    // end. Without the second pipe the helper would exit at once and the kernel would close its
    // connections before the checks.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    // The child must leave through _exit and never return from this block. Returning would run the
    // destructor of its copy of relay, which stops the relay that the parent is still testing, and
    // would go on with the remaining tests a second time.
    if (helper == 0) {
        std::vector<int> held;
        holdConnections(held);
        // The count travels as a single char, so it is sent in tens: 600 becomes 60, which fits,
        // where 600 would not. The reader multiplies by ten again and loses at most nine.
        const char count = static_cast<char>(held.size() / 10);
        (void)!::write(ready[1], &count, 1);
        // The read blocks until the parent writes to release, and meanwhile the helper's sockets
        // stay open.
        char done = 0;
        (void)!::read(release[0], &done, 1);
        ::_exit(0);
    }
    std::vector<int> held;
    holdConnections(held);
    char helperHeld = 0;
    // Waits until the helper has opened its connections, so the checks below run with both sets in
    // place.
    ASSERT_EQ(::read(ready[0], &helperHeld, 1), 1);
    // The limit of 1000 out of 1200 leaves room for the rounding to tens and for some failed
    // connects.
    EXPECT_GE(held.size() + static_cast<std::size_t>(helperHeld) * 10, 1000U);

    // Other addresses are served while the attacker's connections are open.
    for (const char* other : {"127.0.0.6", "127.0.0.7", "127.0.0.1"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(statusLineOf(sendRaw(
                      relay.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                      5s, other)),
                  "HTTP/1.1 200 OK");
    }
    // The relay closed this process's connections beyond the address's 64 at once (they were
    // all accepted before the other addresses' ones); the rest answered and stay open.
    int open = 0;
    for (const int fd : held) {
        char chunk[4096];
        ssize_t got = 0;
        // Drains what has arrived without blocking. After that a connection the relay closed gives
        // 0 or an error such as a reset, and one that is still open gives EAGAIN.
        while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        }
        if (got < 0 && errno == EAGAIN) ++open;
    }
    // The 64 are shared with the helper, which uses the same address, so this process may well
    // hold fewer; only the upper limit is certain.
    EXPECT_LE(open, 64) << "of " << held.size();
    for (const int fd : held) ::close(fd);
    const char done = 1;
    (void)!::write(release[1], &done, 1);
    ::waitpid(helper, nullptr, 0);
    // Closes this process's four pipe ends. The helper's copies went when it exited, and waitpid
    // has already collected it.
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Many addresses hold every connection they may with reads by PIN alone, more than the
// relay's 1024 descriptors; a new phone is still served, and its room's receiver still held.
TEST(RelayProgram, DescriptorsLeftForAPhoneWhenManyAddressesHoldReads) {
    RelayProcess relay({}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
    ASSERT_NE(relay.port(), 0);
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string key = keyOf(*room);
    // The room has no commands yet, so a read after 0 has nothing to return and is held for up to
    // 25 s. It carries the PIN but no key, which is what sets it apart from the receiver's read
    // below.
    const std::string read =
        "GET /api/room?room=" + room->pin + "&after=0&wait=25 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> attack;
    // 30 addresses with 64 connections each make 1920 attempts, and no address goes over its own
    // limit, so the limit per address alone does not keep the relay from running out of
    // descriptors.
    for (int address = 1; address <= 30; ++address) {
        const std::string source = "127.0.1." + std::to_string(address);
        for (int i = 0; i < static_cast<int>(kDefaultConnectionsPerAddress); ++i) {
            const int fd = connectFrom(source.c_str(), relay.port());
            if (fd < 0) continue;
            attack.push_back(fd);
            (void)!::send(fd, read.data(), read.size(), MSG_NOSIGNAL);
        }
    }
    // This process holds all of these sockets itself, so its own descriptor limit must be well
    // above 1024; prlimit lowers the limit of the relay alone. With a lower one, connectFrom
    // starts to fail and the test stops proving anything, which this check reports.
    EXPECT_GT(attack.size(), 1024U);
    const std::string heldRead = "GET /api/room?room=" + room->pin +
                                 "&after=0&wait=25 HTTP/1.1\r\nHost: x\r\nX-Room-Key: " + key +
                                 "\r\nConnection: close\r\n\r\n";
    std::string woken;
    // The thread writes woken, so the main thread must not look at it before join.
    std::thread held([&] { woken = sendRaw(relay.port(), heldRead, 10s, "127.0.2.1"); });
    // Gives the read time to reach the relay and be held. If the command came first, the read
    // could be answered from the log at once and would not show that a held one is woken.
    std::this_thread::sleep_for(200ms);
    const std::string tap =
        R"({"action":"next","room":")" + room->pin + R"(","key":")" + key + R"("})";
    const std::string command =
        "POST /api/room HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(tap.size()) + "\r\n\r\n" + tap;
    // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined, and
    // that ends the whole test program.
    EXPECT_EQ(statusLineOf(sendRaw(relay.port(), command, 5s, "127.0.3.1")), "HTTP/1.1 200 OK");
    held.join();
    EXPECT_EQ(statusLineOf(woken), "HTTP/1.1 200 OK");
    // The answer must carry the phone's command as seq 1, so the read ended because of the command
    // and not because its wait ran out. The value of left depends on timing and is not compared.
    EXPECT_NE(woken.find(R"("commands":[{"seq":1,"action":"next","left":)"), std::string::npos)
        << woken;
    for (const int fd : attack) ::close(fd);
}

// SIGTERM while connections are open in every state: held reads by key and by PIN, a held
// command answer, an idle kept-alive connection and a half-sent head. The relay ends with
// status 0, which its destructor checks (an instrumented build reports any use of a destroyed
// object there).
TEST(RelayProgram, EndsCleanlyOnSigtermWithSessionsOpenAndHeld) {
    std::vector<int> open;  // closed after the relay has ended
    // A plain local object, so its destructor stops the relay when the test body ends, while the
    // descriptors in open have not been closed.
    RelayProcess relay;
    ASSERT_NE(relay.port(), 0);
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string key = keyOf(*room);
    const std::string readHead =
        "GET /api/room?room=" + room->pin + "&after=0&wait=25 HTTP/1.1\r\nHost: x\r\n";
    const std::string tap = R"({"action":"next","room":")" + room->pin + R"(","key":")" + key +
                            R"(","id":"t1","wait":5})";
    // Five kinds of request, sent on three connections each, make 15 connections from one address.
    // The fourth ends in the middle of its Host field and so never becomes a request.
    const std::vector<std::string> sent = {
        readHead + "X-Room-Key: " + key + "\r\n\r\n",
        readHead + "\r\n",
        "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /healthz HTTP/1.1\r\nHost:",
        "POST /api/room HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tap.size()) +
            "\r\n\r\n" + tap,
    };
    for (const std::string& bytes : sent) {
        for (int i = 0; i < 3; ++i) {
            const int fd = connectFrom("127.0.0.1", relay.port());
            ASSERT_GE(fd, 0);
            open.push_back(fd);
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
        }
    }
    std::this_thread::sleep_for(300ms);  // every request reaches its state
}

TEST_F(RelayProgramTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    const std::string poll = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string last =
        "GET /api/room?room=AAAAAA HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // All three requests go out in a single send. Just the last one asks for a close, which lets
    // sendRaw return once the third answer is there.
    const std::string answer = sendRaw(relay.port(), poll + poll + last);
    const std::size_t first = answer.find("HTTP/1.1 200 OK");
    // Each search begins after the match before it, so the 404 is found only if it follows two
    // 200s. If a search fails, npos + 1 wraps to 0 and the next one starts from the beginning;
    // that is why all three positions are checked and not the last alone.
    const std::size_t second = answer.find("HTTP/1.1 200 OK", first + 1);
    const std::size_t third = answer.find("HTTP/1.1 404 Not Found", second + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(third, std::string::npos) << answer;
}

TEST_F(RelayProgramTest, AHeldReadEndsWithItsWaitAndItsReplyShowsTheLog) {
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string key = keyOf(*room);
    RelayClient phone(relay.origin());
    // Brings the room to seq 1, so the read after 1 below has nothing new to return and must wait.
    ASSERT_TRUE(phone.command("next", room->pin, key));
    // The wait may be a fraction of a second. 0.3 s is far below the 5 s that sendRaw allows, so
    // the answer comes from the relay's timer and not from the client giving up.
    const std::string read = "GET /api/room?room=" + room->pin +
                             "&after=1&wait=0.3 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Room-Key: " + key +
                             "\r\nConnection: close\r\n\r\n";
    const std::string answer = sendRaw(relay.port(), read);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
    // The wait ends in an ordinary 200 with the current state and an empty command list, so a
    // receiver can simply ask again with the same seq.
    EXPECT_NE(answer.find(R"({"state":{"seq":1,"slide":2,"blackout":false},"log":256,)"
                          R"("commands":[],"missed":0})"),
              std::string::npos)
        << answer;
}

TEST_F(RelayProgramTest, ServesThePageForARoomLink) {
    // No room AB12CD was created, yet the page is served: a link's room is not looked up when the
    // page is requested.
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
    // More than twice the idle second, which leaves slack for the relay to remove the room.
    std::this_thread::sleep_for(2200ms);
    EXPECT_FALSE(receiver.poll(room->pin));
    EXPECT_EQ(receiver.lastBody, std::optional<std::string>(R"({"error":"not found"})"));
}

// A read held on a room that ends is answered with the 404 of any missing room when the room
// ends, not when its 25 s wait is up (the client gives up after 15 s).
TEST(RelayProgram, AReadHeldOnARoomThatEndsIsAnswered404WhenItEnds) {
    // The room ends after 3 s, far from both the 25 s wait of the read and the 15 s limit of the
    // client, so the time of the answer shows what caused it. If the relay waited for the 25 s,
    // sendRaw would return an empty string and the status check would fail.
    RelayProcess relay({"--room-lifetime", "3"});
    ASSERT_NE(relay.port(), 0);
    RelayClient receiver(relay.origin());
    const std::optional<CloudRoom> room = receiver.createRoom();
    ASSERT_TRUE(room);
    const std::string read =
        "GET /api/room?room=" + room->pin +
        "&after=0&wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Room-Key: " + keyOf(*room) +
        "\r\nConnection: close\r\n\r\n";
    const std::string answer = sendRaw(relay.port(), read, 15s);
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 404 Not Found") << answer;
    EXPECT_NE(answer.find(R"({"error":"not found"})"), std::string::npos) << answer;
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
    // Retry-After is given in seconds, so the client is told to wait a minute.
    EXPECT_NE(refused.find("Retry-After: 60"), std::string::npos);
}

// A memory-store relay that restarts loses its rooms but not its key secret (a file it made
// itself): the receiver opens its room again with the same PIN and key, and the phone's link
// works on. A secret file too short to trust stops the relay at start.
TEST(RelayProgram, ARoomIsReopenedAfterARestartWithTheSameKeySecretFile) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/lecternix-relay-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string secret = std::string(folder) + "/key-secret";
    // The file does not exist yet. The first relay creates it and the second one finds it, because
    // both get the same options.
    const std::vector<std::string> options = {"--key-secret-file", secret};
    auto relay = std::make_unique<RelayProcess>(options);
    ASSERT_NE(relay->port(), 0);
    const std::optional<CloudRoom> room = RelayClient(relay->origin()).createRoom();
    ASSERT_TRUE(room);
    // The old relay has to end before the new one starts. Without this line the assignment below
    // would build the second RelayProcess first and destroy the first one afterwards, so both
    // would run for a while.
    relay.reset();
    relay = std::make_unique<RelayProcess>(options);
    ASSERT_NE(relay->port(), 0);
    RelayClient receiver(relay->origin());
    EXPECT_FALSE(receiver.poll(room->pin)) << "the restarted relay lost the room";
    // The request is written by hand because it names a room and key, which createRoom takes no
    // arguments for. The key was issued by the first relay, and the second can recognise it with
    // the secret from the file, having lost the room itself.
    HttpRequest reopen;
    reopen.method = "POST";
    reopen.url = relay->origin() + "/api/room";
    reopen.headers = {{"Content-Type", "application/json"}};
    reopen.body =
        nlohmann::json{
            {"action", "create"}, {"total", 120}, {"room", room->pin}, {"key", keyOf(*room)}}
            .dump();
    const std::optional<std::string> reopened = receiver.send(reopen);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(nlohmann::json::parse(*reopened).at("room"), room->pin) << *reopened;
    // The reopened room starts afresh: its first next gives seq 1 and slide 2, as in a new room,
    // and the key from before the restart is accepted.
    EXPECT_EQ(RelayClient(relay->origin()).command("next", room->pin, keyOf(*room)),
              (CloudState{1, 2, false}));
    // The same request again is refused because the room now exists; reopening works only while
    // the PIN is free.
    const std::optional<std::string> taken = receiver.send(reopen);
    EXPECT_EQ(taken, std::optional<std::string>(R"({"error":"room taken"})"));
    relay.reset();

    const std::string shortSecret = std::string(folder) + "/short";
    // Ten characters, fewer than the 32 that the error message asks for.
    ASSERT_EQ(std::system(("printf 0123456789 > " + shortSecret).c_str()), 0);
    // Started directly because RelayProcess looks for a listening line, which this relay never
    // prints. outputFd = 2 makes readLine read its stderr, where the error goes.
    std::optional<ChildProcess> refused = ChildProcess::start(
        {LECTERNIX_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--key-secret-file", shortSecret},
        {.outputFd = 2});
    ASSERT_TRUE(refused);
    const std::optional<std::string> line = refused->readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("needs 32"), std::string::npos) << *line;
    // No second line means that the output has ended, so the error was the last thing the program
    // wrote.
    EXPECT_EQ(refused->readLine(), std::nullopt) << "it ended";
    // A secret that cannot be used ends the relay with status 1, unlike the 2 for a mistake on the
    // command line.
    EXPECT_EQ(refused->stop(), 1);
    std::filesystem::remove_all(folder);
}

TEST(RelayProgram, RefusesASecondRelayOnTheSamePort) {
    RelayProcess first;
    ASSERT_NE(first.port(), 0);
    std::optional<ChildProcess> second = ChildProcess::start(
        {LECTERNIX_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(first.port())});
    ASSERT_TRUE(second);
    // Waits up to 2 s (100 * 20 ms) but stops as soon as the second relay has ended. If it managed
    // to share the port it would still be running after that, and the check below would fail.
    for (int i = 0; i < 100 && second->running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second->running());
}

}  // namespace
}  // namespace lecternix::relay::test
