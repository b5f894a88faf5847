/*
 * Speaks the WebSocket protocol by hand to a real LanHttpServer over loopback, so that broken
 * frames can be sent as easily as good ones. The fixture starts the server on an ephemeral port; a
 * raw session then makes the HTTP upgrade, writes frame bytes as given and cuts what comes back
 * into frames. Moves are read on the network stack's workers but reach the recording keyboard
 * through tasks posted to a manual executor. A test therefore waits for the posted count to rise,
 * or for a close code that proves earlier frames were read, then runs the executor and looks at
 * the keyboard.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_http_server.h"
#include "lan/lan_responses.h"
#include "lan/pointer_channel.h"
#include "net_test_support.h"
#include "platform/asio/asio_network_stack.h"
#include "support/fakes.h"

namespace lecternix::test {
namespace {

using testing::FakeTrust;
using testing::ManualExecutor;
using testing::RecordingKeyboard;
using Move = RecordingKeyboard::Move;

using namespace std::chrono_literals;

// Opcodes from 8 up are control frames: they may stand between the fragments of a message but may
// not be fragmented themselves, and several of the bad-frame cases turn on that difference.
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// One frame as a client writes it (RFC 6455, 5.2): masked unless told otherwise.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                        bool masked = true) {
    std::string out;
    // The first byte is the FIN bit over the opcode: a whole text frame starts with 0x81, a text
    // fragment with more to come with 0x01.
    out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    const int maskBit = masked ? 0x80 : 0x00;
    // The length takes the shortest of three forms: up to 125 it sits in the second byte, 126
    // there announces two more bytes and 127 eight more, both big-endian. A payload of 2023 bytes
    // is written as 126, 0x07, 0xE7, since 7 * 256 + 231 = 2023.
    if (payload.size() < 126) {
        out += static_cast<char>(maskBit | static_cast<int>(payload.size()));
    } else if (payload.size() < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((payload.size() >> shift) & 0xFF);
        }
    }
    constexpr std::array<char, 4> kMask = {0x37, 0x5A, 0x11, 0x7C};
    // An unmasked frame carries no mask bytes at all, so the payload follows the length directly.
    if (!masked) return out + std::string(payload);
    out.append(kMask.data(), kMask.size());
    // Byte i is XORed with mask byte i mod 4, and the receiver undoes it with the same operation
    // and the four bytes sent just before. The mask is constant, so equal calls give equal bytes
    // on each run.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ kMask[i % 4]);
    return out;
}

std::string text(std::string_view payload) { return clientFrame(kText, payload); }

// A server frame with its header taken off. The FIN bit is not kept, so a fragment would look the
// same as a whole message.
struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
    // The close code of a close frame; 1005 (none given) when it carries none.
    std::uint16_t closeCode() const {
        if (payload.size() < 2) return 1005;
        // Big-endian: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The casts come before the shift
        // because 0xE8 would be negative where char is signed and would spoil the upper byte.
        return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
    }
};

// One phone's pointer session over a raw socket: the handshake, frames written as given, and the
// server's frames read one by one.
class RawSession {
public:
    // Connects at once but only builds the request, which handshake() sends. The key in it is
    // constant, which is what makes the accept value checked in openSession() a constant too.
    RawSession(std::uint16_t port, const std::string& token) : client_("127.0.0.1", port) {
        request_ = "GET /api/lan-pointer?k=" + token +
                   " HTTP/1.1\r\nHost: receiver\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "\r\n";
    }

    // The server's answer to the handshake, its head only.
    std::string handshake() {
        // Reads until the blank line that ends the head, however many reads that takes. A timeout
        // and a closed connection both end the loop.
        EXPECT_TRUE(client_.send(request_));
        while (received_.find("\r\n\r\n") == std::string::npos) {
            const std::optional<std::string> more = client_.readSome();
            if (!more || more->empty()) break;
            received_ += *more;
        }
        const std::size_t end = received_.find("\r\n\r\n");
        // Without a complete head the bytes received so far are returned, so the caller's status
        // check fails and prints them.
        if (end == std::string::npos) return received_;
        std::string head = received_.substr(0, end);
        // The 4 is the length of the blank line. Bytes behind it stay in the buffer, because the
        // server may send a frame right after its 101 answer and next() would otherwise lose it.
        received_.erase(0, end + 4);
        return head;
    }

    // Nothing is framed or checked here, so one call can carry several frames or a broken one.
    bool send(std::string_view bytes) { return client_.send(bytes); }

    // The next frame the server sends; none when it closed or sent nothing within `timeout`.
    std::optional<ServerFrame> next(std::chrono::milliseconds timeout = 10s) {
        // Buffered bytes are used before the socket is read, since one read may bring several
        // frames. The timeout applies to each read rather than to the whole wait, so a frame that
        // arrives in pieces may take longer.
        for (;;) {
            if (std::optional<ServerFrame> frame = takeFrame()) return frame;
            const std::optional<std::string> more = client_.readSome(timeout);
            if (!more || more->empty()) return std::nullopt;
            received_ += *more;
        }
    }

    // The code of the close frame the server sends next, pings and pongs passed over, which is
    // answered as a browser answers it; none when it sent another frame or none.
    std::optional<std::uint16_t> closeCode() {
        for (;;) {
            const std::optional<ServerFrame> frame = next();
            if (!frame) return std::nullopt;
            if (frame->opcode == kPing || frame->opcode == kPong) continue;
            if (frame->opcode != kClose) return std::nullopt;
            // Echoes the code without the reason text behind it. A close frame with no payload is
            // answered with an empty one, as substr(0, 2) of an empty string is empty. Whether
            // this send succeeds does not change the code returned.
            client_.send(clientFrame(kClose, frame->payload.substr(0, 2)));
            return frame->closeCode();
        }
    }

    // True once the server has closed the connection (within `timeout`).
    bool closedByServer(std::chrono::milliseconds timeout = 10s) {
        // What is read while waiting is thrown away and does not go into the buffer, so take any
        // frames of interest with next() first.
        return client_.readUntilClosed(timeout).has_value();
    }

private:
    // Cuts one complete frame off the front of the buffer, or returns none and leaves the buffer
    // as it was while bytes are missing. The payload is taken to start right after the length,
    // because a server sends its frames unmasked.
    std::optional<ServerFrame> takeFrame() {
        if (received_.size() < 2) return std::nullopt;
        // A plain char of 0x80 or more may be negative, which would corrupt the length arithmetic
        // below.
        const auto byte = [this](std::size_t i) {
            return static_cast<unsigned char>(received_[i]);
        };
        std::size_t length = byte(1) & 0x7F;
        std::size_t at = 2;
        // The longer forms can be read only once their own bytes are there: 2 + 2 = 4 bytes for
        // 126 and 2 + 8 = 10 for 127. The payload then starts at that offset.
        if (length == 126) {
            if (received_.size() < 4) return std::nullopt;
            length = (byte(2) << 8) | byte(3);
            at = 4;
        } else if (length == 127) {
            if (received_.size() < 10) return std::nullopt;
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
            at = 10;
        }
        // A frame with a two-byte header and a length of 5 needs 7 bytes; with fewer it waits in
        // the buffer for the next read.
        if (received_.size() < at + length) return std::nullopt;
        ServerFrame frame{.opcode = static_cast<std::uint8_t>(byte(0) & 0x0F),
                          .payload = received_.substr(at, length)};
        received_.erase(0, at + length);
        return frame;
    }

    Client client_;
    std::string request_;
    // Bytes received and not yet handed out. handshake() and takeFrame() both cut from its front,
    // so it begins at a frame boundary once the handshake is done.
    std::string received_;
};

// A started server on an ephemeral port of a real stack whose pointer is a recording keyboard;
// the test's thread is the main thread and runs what is posted when it says so. What the
// workers touch is declared before the stack, which joins them first.
class PointerChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyboard_.movesPointer = true;
        server_ = std::make_shared<LanHttpServer>(mainThread_, trust_, &stack_);
        // The refusal gives none while the pointer can move, and otherwise the reason that the
        // phones are told. Both callbacks ask the keyboard at the time of the call, so a test can
        // change its mind half-way.
        server_->setPointer({
            .refusal = [this]() -> std::optional<std::string> {
                if (keyboard_.canMovePointer()) return std::nullopt;
                return std::string("uinput is not writable");
            },
            .move = [this](int dx, int dy) { return keyboard_.movePointer(dx, dy); },
        });
        // The report must hold one outcome for each command of the batch, in the same order.
        server_->setOnCommand([this](std::span<const Command> commands) {
            DispatchReport report;
            for (const Command command : commands) {
                keyboard_.pressKey(keyFor(command, KeyProfile::Arrows));
                report.outcomes.push_back({.pressed = true, .reason = {}});
            }
            return report;
        });
        // Port 0 lets the system choose a free port, which the callback then reports.
        server_->start(0, [this](std::uint16_t port) { port_ = port; });
        // The port arrives in a posted task, so port_ stays 0 until runAll(). That task remains in
        // the posted count, which is why the flood test expects 2 and not 1.
        ASSERT_TRUE(mainThread_.waitForPosted(1));
        mainThread_.runAll();
        ASSERT_NE(port_, 0);
    }

    // A session whose handshake has been answered 101.
    std::unique_ptr<RawSession> openSession() {
        auto session = std::make_unique<RawSession>(port_, server_->token());
        const std::string head = session->handshake();
        // The first 12 characters end with the status code, so the wording after 101 is left open.
        // These are EXPECT checks because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
                  std::string::npos)
            << head;
        return session;
    }

    // Makes a connection of its own for each call. The result is empty when no answer came or it
    // could not be split.
    std::string lanInfoBody() {
        const std::optional<std::string> answer = exchange(
            "127.0.0.1", port_, "GET /api/lan-info?k=" + server_->token() + " HTTP/1.1\r\n\r\n");
        if (!answer) return {};
        const std::optional<Answer> split = splitAnswer(*answer);
        return split ? split->body : std::string();
    }

    ManualExecutor mainThread_;
    FakeTrust trust_;
    RecordingKeyboard keyboard_;
    std::uint16_t port_ = 0;
    AsioNetworkStack stack_{2};
    // Declared last and so released first, while the stack it was given a pointer to still exists.
    std::shared_ptr<LanHttpServer> server_;
};

TEST_F(PointerChannelTest, EachKindOfBadFrameClosesItsSessionWithItsCodeAndNoOtherSession) {
    // The code tells which layer failed: 1002 for the framing, 1003 for a binary message, 1007 for
    // the content and 1009 for the size.
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t code;
    };
    // A valid move of 23 bytes, put inside many of the bad frames so that a server which accepted
    // one would show it in the keyboard's moves.
    const std::string move = R"({"dx":3,"dy":4,"ms":16})";
    // Leading spaces are legal in JSON, so the first two cases can fail on size alone: 2000 + 23 =
    // 2023 bytes in one frame, and 800 + 823 = 1623 bytes over two fragments.
    const Case cases[] = {
        {"a message over the limit", text(std::string(2000, ' ') + move), 1009},
        {"a message over the limit in fragments",
         clientFrame(kText, std::string(800, ' '), false) +
             clientFrame(kContinuation, std::string(800, ' ') + move),
         1009},
        {"a binary message", clientFrame(kBinary, move), 1003},
        {"not JSON", text("{dx:3,dy:4,ms:16}"), 1007},
        {"NaN, which JSON has no word for", text(R"({"dx":NaN,"dy":0,"ms":16})"), 1007},
        {"a number too big for a double", text(R"({"dx":1e999,"dy":0,"ms":16})"), 1007},
        {"a distance given as text", text(R"({"dx":"3","dy":4,"ms":16})"), 1007},
        {"a field missing", text(R"({"dx":3,"dy":4})"), 1007},
        {"an array", text("[3,4,16]"), 1007},
        {"text that is not UTF-8", text("{\"dx\":3,\"dy\":4,\"ms\":16,\"x\":\"\xC3\x28\"}"), 1007},
        {"an unmasked frame", clientFrame(kText, move, true, false), 1002},
        {"a continuation with nothing to continue", clientFrame(kContinuation, move), 1002},
        {"a reserved opcode", clientFrame(0x3, move), 1002},
        {"a fragmented ping", clientFrame(kPing, "p", false), 1002},
        {"a ping longer than a control frame may be", clientFrame(kPing, std::string(126, 'p')),
         1002},
        {"a new message inside a fragmented one",
         clientFrame(kText, R"({"dx":)", false) + text(move), 1002},
    };
    // Opened before the loop and kept through it, so that it has to live through every bad
    // session.
    const auto bystander = openSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = openSession();
        ASSERT_TRUE(session->send(c.bytes));
        EXPECT_EQ(session->closeCode(), c.code);
        EXPECT_TRUE(session->closedByServer());
        // A move wrongly taken from the bad frame would still be waiting as a task; without this
        // run the check below would not see it.
        mainThread_.runAll();
        EXPECT_TRUE(keyboard_.moves.empty()) << "a bad frame moves nothing";

        // The phone that sent nothing wrong still points.
        const std::size_t posted = mainThread_.postedCount();
        ASSERT_TRUE(bystander->send(text(R"({"dx":2,"dy":-1,"ms":40})")));
        // The count was read before the send. Read afterwards it might already include the task,
        // and this would wait for one that does not come.
        ASSERT_TRUE(mainThread_.waitForPosted(posted + 1));
        mainThread_.runAll();
        EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{2, -1}}));
        // The next round starts by expecting no moves.
        keyboard_.moves.clear();
    }
}

TEST_F(PointerChannelTest, WellFormedMovesAreClampedAcceleratedAndReassembled) {
    struct Case {
        const char* name;
        std::string bytes;
        Move moved;
    };
    // The three fragments join to one object with dx 5, dy 1 and ms 40. A field the server does
    // not know is ignored, while a missing one ends the session with 1007 in the test above.
    const Case cases[] = {
        // Slow: below the acceleration's threshold, pixel for pixel.
        {"a slow move", text(R"({"dx":3,"dy":-2,"ms":50})"), {3, -2}},
        // Huge distances are cut to the pad's bound, then the fastest gain, then the step's.
        {"huge distances",
         text(R"({"dx":1e300,"dy":-1e300,"ms":16})"),
         {kMaxPointerStep, -kMaxPointerStep}},
        // An interval out of range counts as one frame: 10 px in 16.7 ms, a gain of 1.8.
        {"an interval out of range", text(R"({"dx":10,"dy":0,"ms":-5})"), {18, 0}},
        {"a message in fragments",
         clientFrame(kText, R"({"dx":)", false) + clientFrame(kContinuation, "5,", false) +
             clientFrame(kContinuation, R"("dy":1,"ms":40})"),
         {5, 1}},
        {"fields the page does not send", text(R"({"dx":1,"dy":1,"ms":50,"x":[1]})"), {1, 1}},
    };
    // One session serves all the cases, so each also shows that the one before it left the session
    // open.
    const auto session = openSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t posted = mainThread_.postedCount();
        ASSERT_TRUE(session->send(c.bytes));
        // Each message gets a task of its own here because the previous one has already run; moves
        // sent while a task is pending would join it.
        ASSERT_TRUE(mainThread_.waitForPosted(posted + 1));
        mainThread_.runAll();
        EXPECT_EQ(keyboard_.moves, std::vector<Move>{c.moved});
        keyboard_.moves.clear();
    }
}

TEST_F(PointerChannelTest, APingBetweenFragmentsIsAnsweredAndTheMessageStillArrivesWhole) {
    const auto session = openSession();
    const std::size_t posted = mainThread_.postedCount();
    // One write holds a text frame without FIN, a ping and the final continuation. The ping
    // belongs to no message, so its payload must come back in the pong and must not end up in the
    // JSON.
    ASSERT_TRUE(session->send(clientFrame(kText, R"({"dx":)", false) + clientFrame(kPing, "hi") +
                              clientFrame(kContinuation, R"(4,"dy":0,"ms":40})")));
    const std::optional<ServerFrame> pong = session->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kPong);
    EXPECT_EQ(pong->payload, "hi");
    ASSERT_TRUE(mainThread_.waitForPosted(posted + 1));
    mainThread_.runAll();
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{4, 0}}));
}

TEST_F(PointerChannelTest, AFloodOfMovesIsOneMainThreadTaskWithTheWholeSumAndKeysGoPromptly) {
    const auto session = openSession();
    // Each move is one slow diagonal pixel without acceleration, so the sum must be exactly 3000
    // and -3000.
    constexpr int kMoves = 3000;
    std::string flood;
    for (int i = 0; i < kMoves; ++i) flood += text(R"({"dx":1,"dy":-1,"ms":50})");
    // The bad frame after the flood is read after every move before it: its close says that the
    // whole flood has been taken.
    ASSERT_TRUE(session->send(flood + text("end")));
    ASSERT_EQ(session->closeCode(), 1007);
    // The first move of the flood posts the dispatch, and the other 2999 only add to the sum it
    // will take.
    EXPECT_EQ(mainThread_.postedCount(), 2u) << "the start, and one dispatch of the pointer";

    // A key pressed now waits behind that one dispatch, not behind the flood.
    Client phone("127.0.0.1", port_);
    ASSERT_TRUE(
        phone.send("POST /api/lan-cmd?k=" + server_->token() + "&cmd=next HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(mainThread_.waitForPosted(3));
    // The pointer's dispatch and the key's, in the order in which they were posted.
    EXPECT_EQ(mainThread_.runAll(), 2u);
    EXPECT_EQ(keyboard_.pressed, std::vector<Key>{Key::RightArrow});
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{kMoves, -kMoves}}));
    const std::optional<std::string> answer = phone.readUntilClosed();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("pressed":true)"), std::string::npos) << *answer;
}

TEST_F(PointerChannelTest, MovesWhileADispatchIsPendingJoinItAndFractionsCarryOver) {
    const auto session = openSession();
    // 0.6 px each: one dispatch takes 1 and keeps 0.2, the next adds 0.6 + 0.6 to move 1 more.
    const std::string small = text(R"({"dx":0.6,"dy":0,"ms":50})");
    ASSERT_TRUE(session->send(small + small));
    // The bad message serves as an end mark: once its close code is back, both moves before it
    // have been read.
    ASSERT_TRUE(session->send(text("end")));
    ASSERT_EQ(session->closeCode(), 1007);
    EXPECT_EQ(mainThread_.runAll(), 1u);
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{1, 0}}));

    // The 0.2 left over outlives the session that made it. With 0.6 from this one the sum is 0.8,
    // still no whole pixel, so the dispatch records no move.
    const auto next = openSession();
    ASSERT_TRUE(next->send(small + text("end")));
    ASSERT_EQ(next->closeCode(), 1007);
    mainThread_.runAll();
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{1, 0}}));
    ASSERT_TRUE(next->closedByServer());
    // 0.8 + 0.6 = 1.4 at last gives one more pixel and leaves 0.4.
    const auto third = openSession();
    ASSERT_TRUE(third->send(small + text("end")));
    ASSERT_EQ(third->closeCode(), 1007);
    mainThread_.runAll();
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{1, 0}, {1, 0}}));
}

TEST_F(PointerChannelTest, APointerThatCannotMoveIsSaidOnOpeningAndAfterARefusedMove) {
    EXPECT_NE(lanInfoBody().find(R"("pointer":true)"), std::string::npos) << lanInfoBody();

    keyboard_.movesPointer = false;
    EXPECT_EQ(lanInfoBody().find("pointer"), std::string::npos) << lanInfoBody();
    const auto session = openSession();
    // The notice comes unasked as the first frame after the handshake, before the phone has sent
    // anything.
    const std::optional<ServerFrame> told = session->next();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->opcode, kText);
    EXPECT_EQ(told->payload, R"({"pointer":false,"reason":"uinput is not writable"})");

    // The backend says it can, then refuses the move: the open sessions are told.
    keyboard_.movesPointer = true;
    keyboard_.moveOutcome = PressOutcome::CannotPress;
    // Opened while the pointer claims to work, so this session gets no notice on opening and the
    // next frame it reads is the one about the refused move.
    const auto other = openSession();
    const std::size_t posted = mainThread_.postedCount();
    ASSERT_TRUE(other->send(text(R"({"dx":5,"dy":5,"ms":50})")));
    ASSERT_TRUE(mainThread_.waitForPosted(posted + 1));
    // Switched off between the posting and the running of the task, so that a reason exists when
    // the sessions are told about the failed move.
    keyboard_.movesPointer = false;
    mainThread_.runAll();
    // The recording keyboard notes the attempt even though it refuses it.
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{5, 5}}));
    // The session that sent nothing is told as well, although it already had the same notice on
    // opening.
    for (RawSession* open : {session.get(), other.get()}) {
        const std::optional<ServerFrame> refusal = open->next();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->payload, R"({"pointer":false,"reason":"uinput is not writable"})");
    }
}

TEST_F(PointerChannelTest, TheRouteUpgradesOnlyAGetWithTheRightTokenThatAsksForAWebSocket) {
    // A complete and valid upgrade, so that each case using it fails only for the token or the
    // method it names.
    const std::string upgrade =
        " HTTP/1.1\r\nHost: receiver\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        {"a wrong token", "GET /api/lan-pointer?k=wrong" + upgrade, "HTTP/1.1 403 Forbidden"},
        {"no token", "GET /api/lan-pointer" + upgrade, "HTTP/1.1 403 Forbidden"},
        {"a POST", "POST /api/lan-pointer?k=" + server_->token() + upgrade,
         "HTTP/1.1 404 Not Found"},
        {"no upgrade asked", "GET /api/lan-pointer?k=" + server_->token() + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> answer = exchange("127.0.0.1", port_, c.request);
        ASSERT_TRUE(answer) << "answered, then closed";
        EXPECT_EQ(answer->substr(0, c.status.size()), c.status) << *answer;
        EXPECT_EQ(answer->find("101"), std::string::npos);
    }
    mainThread_.runAll();
    EXPECT_TRUE(keyboard_.moves.empty());
}

TEST_F(PointerChannelTest, APhoneThatVanishedIsPingedAndThenLetGoWhileOneThatAnswersStays) {
    server_->pointer().setIdleTimeout(1000ms);
    const auto vanished = openSession();
    const auto present = openSession();
    // Half-way through the idle time the receiver pings; the phone that is there answers.
    for (int i = 0; i < 3; ++i) {
        // Three pings about 500 ms apart span some 1500 ms, more than the whole idle time, so this
        // session can still be open only because its pongs count as life.
        const std::optional<ServerFrame> ping = present->next();
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->opcode, kPing);
        ASSERT_TRUE(present->send(clientFrame(kPong, ping->payload)));
    }
    // This ping has been waiting unread in the socket. The test takes it but sends no pong; the
    // connection itself is intact, so it is the silence that ends the session.
    const std::optional<ServerFrame> ping = vanished->next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, kPing);
    EXPECT_TRUE(vanished->closedByServer()) << "its socket is released";
    const std::size_t posted = mainThread_.postedCount();
    ASSERT_TRUE(present->send(text(R"({"dx":1,"dy":0,"ms":50})")));
    ASSERT_TRUE(mainThread_.waitForPosted(posted + 1));
    mainThread_.runAll();
    EXPECT_EQ(keyboard_.moves, (std::vector<Move>{{1, 0}}));
}

TEST_F(PointerChannelTest, AClosingPhoneIsAnsweredAndAServerThatGoesClosesItsSessions) {
    const auto closing = openSession();
    // 0x03 0xE8 is 1000, the code for a normal end, and the server is expected to send the same
    // code back.
    ASSERT_TRUE(closing->send(clientFrame(kClose, std::string("\x03\xE8", 2))));
    EXPECT_EQ(closing->closeCode(), 1000);
    EXPECT_TRUE(closing->closedByServer());

    // A session outlives the server that opened it only to be closed at its next message.
    const auto open = openSession();
    // The stack goes on running, so the open socket is still served. The answer to its next
    // message is 1001, the code for an endpoint that is going away.
    server_.reset();
    ASSERT_TRUE(open->send(text(R"({"dx":1,"dy":0,"ms":50})")));
    EXPECT_EQ(open->closeCode(), 1001);
    EXPECT_TRUE(open->closedByServer());
}

}  // namespace
}  // namespace lecternix::test
