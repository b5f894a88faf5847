#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counting_http_client.h"
#include "fake_relay.h"
#include "platform/curl/curl_http_client.h"
#include "product/platform_texts.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/qr_image.h"
#include "shell/logic/receiver_texts.h"
#include "support/fakes.h"
#include "support/recording_reply.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;
using testing::CountingHttpClient;
using testing::FakeRelay;
using testing::FakeWindow;
using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;
using testing::RecordingToolkit;

constexpr auto kPoll = AppDelegate::kCloudPollInterval;
// Upper bound for waits on real sockets: a passing test goes on as soon as the count is reached,
// so the length costs time only on failure.
constexpr auto kWait = 20s;

// state(2, 5, true) gives {"state":{"seq":2,"slide":5,"blackout":true}}, an answer without a log
// field, which keeps the receiver on plain polls.
std::string state(int seq, int slide, bool blackout = false) {
    return R"({"state":{"seq":)" + std::to_string(seq) + R"(,"slide":)" + std::to_string(slide) +
           R"(,"blackout":)" + (blackout ? "true" : "false") + "}}";
}

class CloudDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.ok()) << relay.error();
        CurlHttpClientOptions options;
        options.extraCaFile = relay.caFile();
        http = std::make_unique<CountingHttpClient>(std::make_unique<CurlHttpClient>(options));
        delegate = makeDelegate(http.get(), relay.base());
    }

    void TearDown() override {
        // The delegate's services hold the client as a raw pointer, so the delegate goes first.
        delegate.reset();
        http.reset();
    }

    std::shared_ptr<AppDelegate> makeDelegate(HttpClient* client, std::string base) {
        auto services =
            testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{14, 3, 27});
        services.http = client;
        services.cloudServerBase = std::move(base);
        services.onCloudRoomGone = [this](const std::string& message, bool joined) {
            goneReports.push_back({message, joined});
        };
        // Read on the HTTP client's thread too.
        services.steadyClock = [this] { return now.load(); };
        auto made = std::make_shared<AppDelegate>(std::move(services));
        made->setupWindow();
        return made;
    }

    FakeWindow& window() { return *toolkit.window; }

    int livePollTimers() const {
        int live = 0;
        // Counts timers by interval alone, so the one-interval wait before a log read counts here
        // just as the repeating poll does.
        for (const auto& entry : timers.entries())
            live += entry->active && entry->interval == kPoll;
        return live;
    }

    // Waits until every request sent so far is answered, then runs what the replies posted.
    void settle() {
        // Waits for the requests sent before this call. One that a reply sends while the executor
        // runs is not waited for, and a request the relay holds or stalls would use up the whole
        // wait and fail.
        ASSERT_TRUE(http->waitForFinished(http->sent(), kWait));
        executor.runAll();
    }

    void tick() {
        timers.tick(kPoll);
        settle();
    }

    void join(const std::string& typed) {
        window().pinInput.setText(typed);
        delegate->joinEnteredPin();
    }

    // The poll request the relay received as `index`, without its Host line's port.
    std::string requestLine(int index) {
        const std::string raw = relay.request(index);
        // Only the text before the first CRLF is kept: method, target and version, without
        // headers.
        return raw.substr(0, raw.find("\r\n"));
    }

    std::string hostLine() {
        return "Host: " + relay.base().substr(std::string("https://").size());
    }

    // Every timer of `interval` that is still active.
    int liveTimers(std::chrono::milliseconds interval) const {
        int live = 0;
        for (const auto& entry : timers.entries())
            live += entry->active && entry->interval == interval;
        return live;
    }

    FakeRelay relay;
    std::atomic<std::chrono::steady_clock::time_point> now{};
    std::vector<std::pair<std::string, bool>> goneReports;
    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    RecordingToolkit toolkit;
    std::unique_ptr<CountingHttpClient> http;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(CloudDelegateTest, FirstSwitchToCloudCreatesARoomWithTheExactRequest) {
    relay.setCreateReply(R"({"room":"K7Q2ZP","pairUrl":"https://phone.example/r/K7Q2ZP"})");
    window().modeSegment.index = 1;
    delegate->modeChanged();
    // Still the interim text: the reply cannot be handled until settle() runs the executor, even
    // if the relay has already answered.
    EXPECT_EQ(window().primaryCodeLabel.text(), "Creating Cloud Room...");
    EXPECT_FALSE(window().cloudControlsRow.isHidden());
    settle();

    // The request is compared whole, so a header added or reordered fails here. The body
    // {"action":"create","total":120} is the 31 bytes announced by Content-Length.
    EXPECT_EQ(relay.request(0),
              "POST /api/room HTTP/1.1\r\n" + hostLine() +
                  "\r\nContent-Type: application/json\r\nOrigin: " + relay.base() +
                  "\r\nContent-Length: 31\r\n\r\n"
                  "{\"action\":\"create\",\"total\":120}");
    EXPECT_EQ(delegate->cloudRoomPin, "K7Q2ZP");
    EXPECT_EQ(delegate->cloudPairUrl, "https://phone.example/r/K7Q2ZP");
    EXPECT_EQ(window().pinInput.text(), "K7Q2ZP");
    EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: K7Q2ZP");
    EXPECT_EQ(window().urlDetailLabel.text(), "https://phone.example/r/K7Q2ZP");
    EXPECT_EQ(window().qrImageView.qrImage(), generateQrImage("https://phone.example/r/K7Q2ZP"));
    EXPECT_EQ(window().logLabel.text(),
              "Subscribed to Cloud Room K7Q2ZP \u00b7 Waiting for phone taps...");
    EXPECT_EQ(livePollTimers(), 1);

    // A room is known now: switching away and back shows it without contacting the relay.
    window().modeSegment.index = 0;
    delegate->modeChanged();
    window().modeSegment.index = 1;
    delegate->modeChanged();
    EXPECT_EQ(http->sent(), 1);
    EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: K7Q2ZP");
}

TEST_F(CloudDelegateTest, NewRoomWithoutPairUrlUsesTheDefaultLinkAndPollsIt) {
    // The room code is taken as the relay sent it, with its space and lower case, and goes into
    // the default link unencoded. Creating a second room replaces the first one's poll timer, so
    // one tick sends one poll.
    relay.setCreateReply(R"({"room":"ab c9Z"})");
    window().modeSegment.index = 1;
    delegate->createCloudRoom();
    settle();
    EXPECT_EQ(delegate->cloudRoomPin, "ab c9Z");
    EXPECT_EQ(delegate->cloudPairUrl, relay.base() + "/?room=ab c9Z");
    EXPECT_EQ(window().urlDetailLabel.text(), relay.base() + "/?room=ab c9Z");

    relay.setCreateReply(R"({"room":"ZX81ZX"})");
    delegate->createCloudRoom();
    settle();
    EXPECT_EQ(delegate->cloudPairUrl, relay.base() + "/?room=ZX81ZX");
    EXPECT_EQ(livePollTimers(), 1);
    tick();
    // Requests 0 and 1 were the two creations, so the first poll is number 2.
    EXPECT_EQ(requestLine(2), "GET /api/room?room=ZX81ZX HTTP/1.1");
}

TEST_F(CloudDelegateTest, FailedCreationSaysWhyAndKeepsTheOldRoomPolled) {
    join("OLD123");
    window().modeSegment.index = 1;
    struct Case {
        const char* name;
        const char* mode;
        const char* reply;
        std::string said;
    };
    // The old room works on, and the line says so with why the new one was not made.
    const std::string notARoom =
        "The answer of " + relay.base() + " is not a cloud room \u00b7 Cloud Room OLD123 goes on";
    const Case cases[] = {
        {"room a number", "normal", R"({"room":123456})", notARoom},
        {"room null", "normal", R"({"room":null})", notARoom},
        {"empty object", "normal", "{}", notARoom},
        {"top-level array", "normal", R"(["ROOM12"])", notARoom},
        {"empty body", "normal", "", notARoom},
        {"not JSON", "normal", "<html>Bad Gateway</html>", notARoom},
        {"connection reset", "reset", R"({"room":"NEW123"})",
         "Cannot reach the cloud relay " + relay.base() + " \u00b7 Cloud Room OLD123 goes on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.setMode(c.mode);
        relay.setCreateReply(c.reply);
        delegate->createCloudRoom();
        settle();
        EXPECT_EQ(window().logLabel.text(), c.said);
        EXPECT_EQ(delegate->cloudRoomPin, "OLD123");
        EXPECT_EQ(window().pinInput.text(), "OLD123");
        EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: OLD123");
        EXPECT_EQ(livePollTimers(), 1);

        relay.setMode("normal");
        const int before = relay.stats().requests;
        tick();
        ASSERT_EQ(relay.stats().requests, before + 1);
        EXPECT_EQ(requestLine(before), "GET /api/room?room=OLD123 HTTP/1.1");
    }
}

TEST_F(CloudDelegateTest, PollsAreBarePlainGetsSentOnlyOnTicks) {
    join("PQ7RS2");
    EXPECT_EQ(http->sent(), 0);  // the first poll waits for the first tick
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(relay.waitForRequests(3, kWait));
    for (int i = 0; i < 3; ++i) {
        // The whole text is compared, so an Accept header, which libcurl adds by default, would
        // fail here.
        EXPECT_EQ(relay.request(i),
                  "GET /api/room?room=PQ7RS2 HTTP/1.1\r\n" + hostLine() + "\r\n\r\n");
    }
}

TEST_F(CloudDelegateTest, ScriptedStatesBecomeKeyPressesFromTheCloudSource) {
    keyboard.pressed.clear();
    join("AB12CD");
    struct Step {
        std::string reply;
        std::vector<Key> keys;
    };
    const Key R = Key::RightArrow;
    const Key L = Key::LeftArrow;
    const Key B = Key::LetterB;
    // The stored slide moves with each accepted reply, whatever was pressed. Slide 5 to 7 gives
    // two Rights; 7 to 8 with blackout turning off gives a single B, and 8 is stored, so 6 then
    // gives two Lefts. Steps are capped at five: 6 to 30 is 24 apart but presses five, and 30 is
    // stored, so a missing slide read as 0 presses five Lefts. The reply with seq as a string
    // changes nothing, so the number 8 afterwards is still new, and a blackout of 1 counts as
    // true.
    const std::vector<Step> steps = {
        {state(1, 4, true), {}},  // baseline only
        {state(2, 5, true), {R}},
        {state(2, 9, true), {}},  // same seq: ignored, slide 5 stays stored
        {state(3, 7, true), {R, R}},
        {state(4, 8, false), {B}},  // blackout off wins over the slide step
        {state(5, 6, false), {L, L}},
        {state(6, 30, false), {R, R, R, R, R}},
        {R"({"state":{"seq":7}})", {L, L, L, L, L}},  // slide missing counts as 0
        {R"({"state":{"seq":"8","slide":3}})", {}},   // dropped
        {R"({"state":{"seq":8,"slide":1,"blackout":1}})", {B}},
    };
    int dispatched = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        relay.setPollReplies({steps[i].reply});
        const std::size_t before = keyboard.pressed.size();
        const std::string logBefore = window().logLabel.text();
        tick();
        const std::vector<Key> pressed(keyboard.pressed.begin() + static_cast<long>(before),
                                       keyboard.pressed.end());
        EXPECT_EQ(pressed, steps[i].keys);
        dispatched += static_cast<int>(steps[i].keys.size());
        if (steps[i].keys.empty()) {
            EXPECT_EQ(window().logLabel.text(), logBefore);
        } else {
            // The log line ends up with the number of the burst's last command: 1 after the first
            // step with keys, then 3, 4, 6, 11, 16 and 17.
            EXPECT_NE(window().logLabel.text().find(" via Cloud AB12CD (#" +
                                                    std::to_string(dispatched) + ")"),
                      std::string::npos)
                << window().logLabel.text();
        }
    }
    EXPECT_EQ(delegate->commandCount, dispatched);
}

TEST_F(CloudDelegateTest, EachCommandOfABurstIsRefusedSeparatelyWithoutAccess) {
    join("AB12CD");
    relay.setPollReplies({state(1, 0), state(2, 3)});
    tick();
    keyboard.trusted = false;
    tick();
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(keyboard.permissionRechecks, 3);
    EXPECT_EQ(delegate->commandCount, 0);
    EXPECT_EQ(delegate->cloudFollower.stored().slide, 3);
}

TEST_F(CloudDelegateTest, JoinUpperCasesTheTypedPinAndKeepsTheFieldAsTyped) {
    window().modeSegment.index = 1;
    join("  ab12cd\n");
    EXPECT_EQ(delegate->cloudRoomPin, "AB12CD");
    EXPECT_EQ(window().pinInput.text(), "  ab12cd\n");
    EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: AB12CD");
    // The joined room's key is not known here: no QR code a phone could not use, and the link
    // line says where the link is.
    EXPECT_EQ(delegate->cloudPairUrl, "");
    EXPECT_EQ(window().qrImageView.qrImage(), std::nullopt);
    EXPECT_EQ(window().urlDetailLabel.text(), joinedRoomLinkText("AB12CD"));
    EXPECT_EQ(window().logLabel.text(),
              "Subscribed to Cloud Room AB12CD \u00b7 Waiting for phone taps...");
    tick();
    EXPECT_EQ(requestLine(0), "GET /api/room?room=AB12CD HTTP/1.1");
    EXPECT_EQ(http->sent(), 1);  // joining itself does not contact the relay
}

TEST_F(CloudDelegateTest, RefusedPinKeepsTheCurrentRoomPolled) {
    join("AB12CD");
    relay.setPollReplies({state(1, 0), state(2, 1)});
    tick();
    // Length is judged after trimming and upper-casing: abcde has five characters, abcdefg seven,
    // the blanks none, and ßabcde grows from six to seven because ß becomes SS.
    for (const char* typed : {"abcde", "abcdefg", "", "   ", "ßabcde"}) {
        SCOPED_TRACE(typed);
        join(typed);
        EXPECT_EQ(window().logLabel.text(), std::string(kInvalidPinText));
        EXPECT_EQ(delegate->cloudRoomPin, "AB12CD");
        EXPECT_EQ(livePollTimers(), 1);
    }
    keyboard.pressed.clear();
    tick();  // the baseline survived the refusals: seq 2 is a change
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow});
    EXPECT_EQ(requestLine(1), "GET /api/room?room=AB12CD HTTP/1.1");
}

TEST_F(CloudDelegateTest, JoiningAgainRestartsTheBaseline) {
    join("AB12CD");
    // Joining the same room again forgets slide 0, so slide 3 is a new baseline. Had the old one
    // been kept, three Rights would be pressed.
    relay.setPollReplies({state(1, 0), state(2, 3)});
    tick();
    join("ab12cd");
    EXPECT_EQ(livePollTimers(), 1);
    tick();
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(delegate->cloudFollower.stored().seq, 2);
}

TEST_F(CloudDelegateTest, ThePinReachesTheRelayPercentEncodedInThePollRequest) {
    // A raw # would cut the PIN off as a fragment and a raw & would start a second parameter k.
    // The last PIN has six characters but nine UTF-8 bytes, so the length rule counts characters;
    // Ä, the upper case of its first, is sent as %C3%84.
    const struct {
        const char* typed;
        const char* requestLine;
    } cases[] = {
        {"ab12cd", "GET /api/room?room=AB12CD HTTP/1.1"},
        {"a#bcde", "GET /api/room?room=A%23BCDE HTTP/1.1"},
        {"ab&k=1", "GET /api/room?room=AB%26K%3D1 HTTP/1.1"},
        {"ab cd1", "GET /api/room?room=AB%20CD1 HTTP/1.1"},
        {"\u00E4\u00F6\u00FC123", "GET /api/room?room=%C3%84%C3%96%C3%9C123 HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        join(c.typed);
        const int before = relay.stats().requests;
        tick();
        ASSERT_EQ(relay.stats().requests, before + 1);
        EXPECT_EQ(requestLine(before), c.requestLine);
    }
}

// The relay holds every poll until the test answers it, so replies can come late or out of order.
class HeldRelayTest : public CloudDelegateTest {
protected:
    // Sends one poll and waits until the relay holds it; returns its request index.
    int heldPoll() {
        // Requests are numbered from 0, so the count before the tick is the index of the poll it
        // sends. This holds while nothing else is being sent.
        const int index = relay.stats().requests;
        timers.tick(kPoll);
        EXPECT_TRUE(relay.waitForRequests(index + 1, kWait));
        return index;
    }

    // Answers held request `index` with `body` and runs what its reply posted.
    void answer(int index, const std::string& body) {
        // settle() would wait for the polls still held as well, so this waits for one more
        // finished request, counted before the release.
        const int finished = http->finished();
        relay.release(index, body);
        ASSERT_TRUE(http->waitForFinished(finished + 1, kWait));
        executor.runAll();
    }
};

TEST_F(HeldRelayTest, AReplyOfThePreviousRoomPressesNothingInTheNewOne) {
    join("OLD111");
    relay.setMode("hold");
    const int oldPoll = heldPoll();
    join("NEW222");
    const int newPoll = heldPoll();

    // Taken as the new room's baseline, slide 5 would make the new poll's slide 0 press five
    // Lefts.
    answer(oldPoll, state(7, 5));
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(delegate->cloudFollower.stored().seq,
              std::nullopt);  // not the new room's baseline either

    answer(newPoll, state(1, 0));  // the new room's baseline
    EXPECT_TRUE(keyboard.pressed.empty());
    answer(heldPoll(), state(2, 1));
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow});
    EXPECT_NE(window().logLabel.text().find("via Cloud NEW222"), std::string::npos);
}

TEST_F(HeldRelayTest, AnOvertakenReplyIsDroppedSoTheSlidesNeverStepBack) {
    join("AB12CD");
    relay.setMode("hold");
    answer(heldPoll(), state(1, 0));
    const int older = heldPoll();
    const int newer = heldPoll();

    // Replies are ordered by when their polls were sent, not by seq: seq 2 is dropped because its
    // poll was sent before the one already applied, while the later poll's seq 0 is accepted.
    answer(newer, state(3, 2));
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::RightArrow}));
    answer(older, state(2, 1));  // would be one Left, then the next reply one Right again
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::RightArrow}));
    EXPECT_EQ(delegate->cloudFollower.stored().seq, 3);

    // Later polls are applied again, and a smaller seq (a restarted relay) is still a change.
    answer(heldPoll(), state(0, 1));
    EXPECT_EQ(keyboard.pressed,
              (std::vector<Key>{Key::RightArrow, Key::RightArrow, Key::LeftArrow}));
}

TEST_F(CloudDelegateTest, ASlowRelayAnsweringInOrderHasEveryReplyApplied) {
    join("AB12CD");
    relay.setPollDelay(1s);
    relay.setPollReplies({state(1, 0), state(2, 1), state(3, 2), state(4, 3)});
    // A poll goes out on every tick, whether or not the earlier ones have been answered.
    for (int i = 0; i < 4; ++i) {
        timers.tick(kPoll);
        // A real pause, because the relay's delay runs in real time. The last poll has been out
        // for one interval, shorter than the delay of 1 s, when the loop ends, so at least one
        // answer is still due.
        std::this_thread::sleep_for(kPoll);
    }
    EXPECT_LT(http->finished(), 4);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The executor runs during the wait, so replies are handled as they come in and not as one
    // batch at the end.
    while (http->finished() < 4 && std::chrono::steady_clock::now() < deadline) {
        executor.runAll();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(http->finished(), 4);
    executor.runAll();
    EXPECT_EQ(http->sent(), 4);
    EXPECT_EQ(keyboard.pressed,
              (std::vector<Key>{Key::RightArrow, Key::RightArrow, Key::RightArrow}));
    EXPECT_EQ(delegate->cloudFollower.stored().seq, 4);
}

TEST_F(CloudDelegateTest, PollsOfOneRoomShareOneConnection) {
    join("AB12CD");
    relay.clear();
    // tick() waits for each answer, so no two polls overlap and one kept-alive connection can
    // carry all 100. A client that connected per poll would show 100 connections, each with its
    // own TLS handshake.
    for (int i = 0; i < 100; ++i) tick();
    const FakeRelay::Stats stats = relay.stats();
    EXPECT_EQ(stats.requests, 100);
    EXPECT_EQ(stats.connections, 1);
}

TEST_F(CloudDelegateTest, AStalledRelayLeavesTheLanRoadWorkingAndPollingRecovers) {
    delegate->lanServer->setOnCommand([this](std::span<const Command> commands) {
        return DispatchReport{delegate->dispatchKeyCommands(commands, kLanSource), std::nullopt};
    });
    join("AB12CD");
    relay.setPollReplies({state(1, 0)});
    tick();

    relay.setMode("stall");
    for (int i = 0; i < 10; ++i) timers.tick(kPoll);
    ASSERT_TRUE(relay.waitForRequests(11, kWait));
    EXPECT_EQ(http->finished(), 1);

    const std::string lanRequest = "POST /api/lan-cmd?k=" + delegate->lanServer->token() +
                                   "&cmd=prev HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n";
    const RoutedRequest routed = delegate->lanServer->router().route(lanRequest);
    ASSERT_EQ(routed.command, Command::Prev);
    const auto reply = std::make_shared<testing::RecordingReply>();
    delegate->lanServer->commands().handOver(*routed.command, reply);
    executor.runAll();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::LeftArrow});
    EXPECT_EQ(reply->answers().size(), 1u);
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent PREV via LAN Wi-Fi (#1)");

    // The relay answers again: the next poll gets through past the stalled ones.
    relay.setMode("normal");
    relay.setPollReplies({state(2, 1)});
    const int finishedBefore = http->finished();
    timers.tick(kPoll);
    ASSERT_TRUE(http->waitForFinished(finishedBefore + 1, kWait));
    executor.runAll();
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::LeftArrow, Key::RightArrow}));
}

TEST_F(CloudDelegateTest, RepliesAfterTheDelegateIsGoneDoNothing) {
    join("AB12CD");
    relay.setPollReplies({state(1, 0)});
    timers.tick(kPoll);
    delegate->createCloudRoom();
    // Both replies, of the poll and of the creation, are finished but still queued when the
    // delegate goes. The two tasks still run afterwards, so they must not rely on the delegate
    // being alive.
    ASSERT_TRUE(http->waitForFinished(2, kWait));
    delegate.reset();
    EXPECT_EQ(executor.runAll(), 2u);
    EXPECT_EQ(livePollTimers(), 0);
}

// Slide and blackout stay fixed, so a key press can come from the commands alone. The log field is
// what sets this answer apart from state() and makes the receiver read the log with the after
// parameter.
std::string logged(int seq, const std::string& commands = "[]", int missed = 0) {
    return R"({"state":{"seq":)" + std::to_string(seq) +
           R"(,"slide":0,"blackout":false},"log":256,"commands":)" + commands + R"(,"missed":)" +
           std::to_string(missed) + "}";
}

// The relay keeps a log: after the first poll that shows it, the receiver reads the log.
class LogRelayTest : public CloudDelegateTest {
protected:
    // A room created here with its key; its first poll and its first log read are answered
    // with `first` at once, so the next read waits one poll.
    void createRoom(const std::string& first) {
        relay.setCreateReply(
            R"({"room":"K7Q2ZP","pairUrl":"https://relay.example/?room=K7Q2ZP#k=Zz-9","key":"Zz-9"})");
        window().modeSegment.index = 1;
        delegate->createCloudRoom();
        settle();
        relay.setPollReplies({first});
        // The poll's answer shows the log, and handling it sends the first log read, which tick()
        // does not wait for; settleAll() does. Requests 0 to 2 are then the creation, the poll and
        // the read. The clock has not moved, so the read counts as answered at once.
        tick();
        settleAll();
    }
    // Settles until no further request goes out.
    void settleAll() {
        // Handling a reply can send another request, so rounds repeat until one adds none. The
        // limit of 20 turns an endless chain of reads into a failure instead of a hang.
        for (int round = 0; round < 20; ++round) {
            const int sent = http->sent();
            settle();
            if (http->sent() == sent) return;
        }
        ADD_FAILURE() << "requests kept going out";
    }
    std::string head(int index) {
        return relay.request(index).substr(0, relay.request(index).find("\r\n\r\n"));
    }
};

TEST_F(LogRelayTest, EveryLoggedCommandIsPressedOnceInOrderAndItsOutcomeReported) {
    relay.setCreateReply(
        R"({"room":"K7Q2ZP","pairUrl":"https://relay.example/?room=K7Q2ZP#k=Zz-9","key":"Zz-9"})");
    window().modeSegment.index = 1;
    delegate->createCloudRoom();
    settle();
    EXPECT_EQ(delegate->cloudRoomKey, "Zz-9");
    relay.setMode("hold");
    // Request 1: the plain poll, with the key; its answer shows the log.
    timers.tick(kPoll);
    ASSERT_TRUE(relay.waitForRequests(2, kWait));
    EXPECT_EQ(head(1),
              "GET /api/room?room=K7Q2ZP HTTP/1.1\r\n" + hostLine() + "\r\nX-Room-Key: Zz-9");
    const int finished = http->finished();
    relay.release(1, logged(4));
    ASSERT_TRUE(http->waitForFinished(finished + 1, kWait));
    executor.runAll();
    EXPECT_EQ(livePollTimers(), 0) << "the plain poll stops once the log is followed";

    // Request 2: the log read after the base, held; ticks send nothing more.
    ASSERT_TRUE(relay.waitForRequests(3, kWait));
    EXPECT_EQ(head(2), "GET /api/room?room=K7Q2ZP&after=4&wait=5 HTTP/1.1\r\n" + hostLine() +
                           "\r\nX-Room-Key: Zz-9");
    timers.tick(kPoll);
    EXPECT_EQ(relay.stats().requests, 3);

    // Taps that landed together: next, blackout, prev, blackout, blackout; each once, in order.
    keyboard.pressed.clear();
    relay.setMode("normal");
    relay.setPollReplies({logged(9)});
    now = now.load() + 1s;  // the held read was answered after a while
    relay.release(2,
                  logged(9, R"([{"seq":5,"action":"next","id":"t1"},{"seq":6,"action":"blackout"},)"
                            R"({"seq":7,"action":"prev"},{"seq":8,"action":"blackout"},)"
                            R"({"seq":9,"action":"blackout"}])"));
    // The answer is followed at once by the outcome report and the next log read.
    ASSERT_TRUE(http->waitForFinished(finished + 1, kWait));
    settleAll();
    ASSERT_EQ(relay.stats().requests, 5);
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::LetterB, Key::LeftArrow,
                                                  Key::LetterB, Key::LetterB}));
    EXPECT_EQ(delegate->commandCount, 5);
    std::vector<std::string> rest = {relay.request(3), relay.request(4)};
    std::sort(rest.begin(), rest.end());  // the report and the next read race to the relay
    EXPECT_EQ(rest[0].substr(0, rest[0].find("\r\n")),
              "GET /api/room?room=K7Q2ZP&after=9&wait=5 HTTP/1.1");
    const std::string report =
        R"({"action":"outcome","room":"K7Q2ZP","key":"Zz-9","outcomes":[{"seq":5,"pressed":true},)"
        R"({"seq":6,"pressed":true},{"seq":7,"pressed":true},{"seq":8,"pressed":true},)"
        R"({"seq":9,"pressed":true}]})";
    EXPECT_EQ(rest[1], "POST /api/room HTTP/1.1\r\n" + hostLine() +
                           "\r\nContent-Type: application/json\r\nOrigin: " + relay.base() +
                           "\r\nContent-Length: " + std::to_string(report.size()) + "\r\n\r\n" +
                           report);
}

TEST_F(LogRelayTest, RefusedPressesAreReportedWithTheActivityLinesReason) {
    createRoom(logged(0));
    keyboard.trusted = false;
    relay.setPollReplies(
        {logged(2, R"([{"seq":1,"action":"next"},{"seq":2,"action":"prev"}])"), logged(2)});
    timers.tick(kPoll);  // the read after the one answered at once
    settleAll();
    EXPECT_TRUE(keyboard.pressed.empty());
    const std::string reason(kPlatformTexts.refusal);
    const std::string report = R"({"action":"outcome","room":"K7Q2ZP","key":"Zz-9","outcomes":[)"
                               R"({"seq":1,"pressed":false,"reason":")" +
                               reason + R"("},{"seq":2,"pressed":false,"reason":")" + reason +
                               R"("}]})";
    int reports = 0;
    // The report's place among the requests is not fixed, since it races with the next read, so
    // all are searched. One report has to cover both commands.
    for (int i = 0; i < relay.stats().requests; ++i) {
        const std::string request = relay.request(i);
        if (request.find("\"action\":\"outcome\"") == std::string::npos) continue;
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), report);
        ++reports;
    }
    EXPECT_EQ(reports, 1);
}

TEST_F(LogRelayTest, OverflowIsSaidAndNothingReplayed) {
    createRoom(logged(3));
    keyboard.pressed.clear();
    relay.setPollReplies({logged(400, "[]", 397), logged(400)});
    timers.tick(kPoll);
    settleAll();
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(
        window().logLabel.text(),
        "Missed 397 commands of Cloud Room K7Q2ZP (more than the relay keeps) \u00b7 going on "
        "from its state now");
    EXPECT_EQ(delegate->cloudFollower.logReadAfter(), 400);
    const std::string last = relay.request(relay.stats().requests - 1);
    EXPECT_EQ(last.substr(0, last.find("\r\n")),
              "GET /api/room?room=K7Q2ZP&after=400&wait=5 HTTP/1.1");
}

TEST_F(LogRelayTest, FailedLogReadsBackOffFromOnePollToFiveSeconds) {
    createRoom(logged(3));
    relay.setMode("reset");
    timers.tick(kPoll);
    // The wait doubles from one poll interval, 350, 700, 1400, 2800, and stops at 5000 where
    // doubling would give 5600.
    const std::vector<std::chrono::milliseconds> waits = {350ms,  700ms,  1400ms,
                                                          2800ms, 5000ms, 5000ms};
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        // The read on its way fails; the next one waits for the back-off timer.
        const int sent = http->sent();
        // The count includes the read under way, so this returns once it has failed; the executor
        // then handles the failure and starts the wait.
        ASSERT_TRUE(http->waitForFinished(sent, kWait));
        executor.runAll();
        ASSERT_EQ(liveTimers(wait), 1);
        EXPECT_EQ(http->sent(), sent) << "nothing sent before the wait is over";
        timers.tick(wait);
        EXPECT_EQ(http->sent(), sent + 1);
    }
    const int requests = http->sent();
    // An answer again: the back-off starts over.
    relay.setMode("normal");
    relay.setPollReplies({logged(4, R"([{"seq":4,"action":"next"}])"), logged(4)});
    ASSERT_TRUE(http->waitForFinished(requests, kWait));
    executor.runAll();
    EXPECT_EQ(delegate->cloudBackoff, 0ms);
}

TEST_F(LogRelayTest, AnAnswerThatCameAtOnceAndChangedNothingWaitsOnePoll) {
    createRoom(logged(3));  // its first log read was answered at once with the same seq
    const int requests = relay.stats().requests;
    EXPECT_EQ(requests, 3);
    ASSERT_EQ(liveTimers(kPoll), 1);
    // A held answer (the clock moved a poll's time) is followed by the next read at once.
    relay.setPollReplies({logged(3)});
    timers.tick(kPoll);
    ASSERT_TRUE(relay.waitForRequests(requests + 1, kWait));
    now = now.load() + kPoll;
    ASSERT_TRUE(http->waitForFinished(requests + 1, kWait));
    executor.runAll();
    ASSERT_TRUE(relay.waitForRequests(requests + 2, kWait));
    for (int i = requests; i < requests + 2; ++i) {
        const std::string line = relay.request(i).substr(0, relay.request(i).find("\r\n"));
        EXPECT_EQ(line, "GET /api/room?room=K7Q2ZP&after=3&wait=5 HTTP/1.1");
    }
}

TEST_F(LogRelayTest, ARelayThatStopsKeepingALogIsPolledAgain) {
    createRoom(logged(3));
    // Answers without a log field. The first goes to the log read and brings the plain polls back;
    // keys it may press are cleared and not judged. The second then steps from slide 2 to 3, one
    // Right, and its request has no after or wait parameter.
    relay.setPollReplies({state(5, 2), state(6, 3)});
    timers.tick(kPoll);
    settleAll();
    EXPECT_EQ(livePollTimers(), 1);
    keyboard.pressed.clear();
    tick();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow});
    EXPECT_EQ(relay.request(4).substr(0, relay.request(4).find("\r\n")),
              "GET /api/room?room=K7Q2ZP HTTP/1.1");
}

TEST_F(CloudDelegateTest, ARoomTheRelayDoesNotKnowStopsItsReadsAndIsTold) {
    struct Case {
        const char* name;
        bool joined;
        std::vector<std::string> before;  // poll answers before the 404
    };
    const Case cases[] = {
        {"mistyped PIN, first poll", true, {}},
        {"joined room that ended while polled", true, {state(1, 0), state(2, 1)}},
        {"created room that ended while its log was followed", false, {logged(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        goneReports.clear();
        relay.setMode("normal");
        if (c.joined) {
            join("ab12cd");
        } else {
            relay.setCreateReply(R"({"room":"AB12CD","key":"k"})");
            window().modeSegment.index = 1;
            delegate->createCloudRoom();
            settle();
        }
        std::vector<FakeRelay::Answer> answers;
        for (const std::string& body : c.before) answers.push_back({"200 OK", {}, body});
        answers.push_back({"404 Not Found", {}, R"({"error":"not found"})"});
        relay.setPollAnswers(answers);
        now = now.load() + 1s;
        for (std::size_t i = 0; i <= c.before.size() && goneReports.empty(); ++i) tick();
        for (int i = 0; i < 20 && goneReports.empty(); ++i) settle();
        const std::string text =
            "Cloud room PIN AB12CD is not at the relay (ended or mistyped) "
            "\u00b7 New Cloud Room makes another";
        EXPECT_EQ(window().logLabel.text(), text);
        ASSERT_EQ(goneReports.size(), 1u);
        EXPECT_EQ(goneReports[0], std::make_pair(text, c.joined));
        EXPECT_EQ(livePollTimers(), 0);
        // Nothing more reaches the relay: no poll, no log read, no retry.
        const int sent = http->sent();
        timers.tick(kPoll);
        timers.tick(AppDelegate::kCloudLongestBackoff);
        EXPECT_EQ(http->sent(), sent);
        EXPECT_EQ(delegate->cloudRoomPin, "AB12CD");
    }
}

TEST_F(CloudDelegateTest, TooManyRequestsWaitsTheRetryAfterAndSaysSo) {
    join("AB12CD");
    // One answer per poll: the baseline, the refusal, and a change of one slide that is still one
    // Right after the wait.
    relay.setPollAnswers({{"200 OK", {}, state(1, 0)},
                          {"429 Too Many Requests", {{"Retry-After", "7"}}, "{}"},
                          {"200 OK", {}, state(2, 1)}});
    tick();
    tick();
    EXPECT_EQ(window().logLabel.text(),
              "Cloud relay asks to wait: reading room AB12CD again in 7 s");
    EXPECT_EQ(livePollTimers(), 0);
    ASSERT_EQ(liveTimers(7000ms), 1);
    const int sent = http->sent();
    timers.tick(7000ms);
    EXPECT_EQ(http->sent(), sent) << "the wait only brings the polls back";
    EXPECT_EQ(livePollTimers(), 1);
    EXPECT_EQ(liveTimers(7000ms), 0);
    keyboard.pressed.clear();
    tick();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow}) << "the baseline was kept";
}

TEST_F(LogRelayTest, TooManyRequestsOnALogReadWaitsAndThenReadsTheLogAgain) {
    createRoom(logged(3));
    relay.setPollAnswers({{"429 Too Many Requests", {{"Retry-After", "2"}}, "{}"},
                          {"200 OK", {}, logged(4, R"([{"seq":4,"action":"prev"}])")},
                          {"200 OK", {}, logged(4)}});
    timers.tick(kPoll);
    settleAll();
    EXPECT_EQ(window().logLabel.text(),
              "Cloud relay asks to wait: reading room K7Q2ZP again in 2 s");
    ASSERT_EQ(liveTimers(2000ms), 1);
    keyboard.pressed.clear();
    timers.tick(2000ms);
    settleAll();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::LeftArrow});
    // Left: the one 0.35 s wait after the last answer, which came at once.
    EXPECT_EQ(livePollTimers(), 1);
    const std::string line = relay.request(4).substr(0, relay.request(4).find("\r\n"));
    EXPECT_EQ(line, "GET /api/room?room=K7Q2ZP&after=3&wait=5 HTTP/1.1");
}

TEST_F(CloudDelegateTest, WithoutARelayTheCloudActionsOnlyExplain) {
    // Two ways to have no relay: a client without an address, and an address without a client.
    // Either one alone is enough to switch the cloud actions off.
    for (const std::string& base : {std::string(), relay.base()}) {
        SCOPED_TRACE(base.empty() ? "no base" : "no client");
        auto offline = makeDelegate(base.empty() ? http.get() : nullptr, base);
        FakeWindow& view = window();
        view.modeSegment.index = 1;
        const auto actions = {&AppDelegate::modeChanged, &AppDelegate::createCloudRoom,
                              &AppDelegate::joinEnteredPin};
        for (auto action : actions) {
            // Emptied before each action, so the text has to be written anew by the action under
            // test.
            view.logLabel.setText("");
            view.pinInput.setText("ab12cd");
            ((*offline).*action)();
            EXPECT_EQ(view.logLabel.text(), "No cloud relay set: set one in the test.");
        }
        // The tab says how to set a relay where the LAN code was, with nothing to copy.
        EXPECT_EQ(view.primaryCodeLabel.text(), "Cloud relay not set");
        EXPECT_EQ(view.qrImageView.placeholder, "No cloud relay set: set one in the test.");
        EXPECT_FALSE(view.qrImageView.image.has_value());
        EXPECT_FALSE(view.copyButton.enabled);
        view.logLabel.setText("");
        offline->copyPairingLink();
        EXPECT_EQ(view.logLabel.text(), "No cloud relay set: set one in the test.");
        EXPECT_TRUE(offline->cloudRoomPin.empty());
        EXPECT_EQ(livePollTimers(), 0);
    }
    EXPECT_EQ(http->sent(), 0);
}

// Answers each request only when the test says, with the reply the test gives. Outcome reports
// and key profiles, whose answers nobody reads, are kept aside in `sideBodies`; slide numbers in
// `slideBodies`, answered with `answerSlide`.
class ScriptedHttpClient : public HttpClient {
public:
    void send(HttpRequest request, ReplyHandler handler) override {
        if (request.body.find(R"("action":"slide")") != std::string::npos) {
            slideBodies.push_back(request.body);
            slideReplies_.push_back(std::move(handler));
            return;
        }
        if (request.body.find(R"("action":"outcome")") != std::string::npos ||
            request.body.find(R"("action":"keys")") != std::string::npos) {
            sideBodies.push_back(request.body);
            return;
        }
        urls.push_back(request.url);
        bodies.push_back(request.body);
        fresh.push_back(request.freshConnection);
        pending_.push_back(std::move(handler));
    }
    // Answers the oldest request not yet answered; false when none waits.
    bool answer(HttpReply reply) {
        if (pending_.empty()) return false;
        ReplyHandler handler = std::move(pending_.front());
        pending_.pop_front();
        handler(std::move(reply));
        return true;
    }
    std::size_t waiting() const { return pending_.size(); }
    // Answers the oldest slide number not yet answered; false when none waits.
    bool answerSlide(HttpReply reply) {
        if (slideReplies_.empty()) return false;
        ReplyHandler handler = std::move(slideReplies_.front());
        slideReplies_.pop_front();
        handler(std::move(reply));
        return true;
    }
    std::vector<std::string> urls;
    std::vector<std::string> bodies;       // parallel to `urls`
    std::vector<bool> fresh;               // parallel to `urls`: asked for a new connection
    std::vector<std::string> sideBodies;   // outcome reports and key profiles, in order
    std::vector<std::string> slideBodies;  // slide numbers, in order

private:
    std::deque<ReplyHandler> pending_;
    std::deque<ReplyHandler> slideReplies_;
};

HttpReply answered(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply failedWith(HttpFailure failure) {
    HttpReply reply;
    reply.failure = failure;
    return reply;
}

// The receiver against a relay whose every answer the test scripts, on both roads: the plain
// poll of a joined room, and the log reads of a room created here.
class ScriptedRelayTest : public ::testing::Test {
protected:
    static constexpr const char* kBase = "https://relay.test";

    void SetUp() override {
        auto services =
            testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{14, 3, 27});
        services.http = &http;
        services.cloudServerBase = kBase;
        services.steadyClock = [this] { return now; };
        services.pathWatch = &pathWatch;
        services.refreshSlide = [this] { ++slideRefreshes; };
        delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->setupWindow();
    }

    FakeWindow& window() { return *toolkit.window; }

    // Answers the read on its way (or the one the next tick of any waiting timer sends) and
    // runs what the answer posted.
    void answerRead(HttpReply reply) {
        if (http.waiting() == 0) {
            // Ticks the poll interval first and the back-off only if that sent nothing, so a
            // single read goes out whichever timer is waiting. A back-off of 0 is no interval to
            // tick and is skipped.
            for (const auto interval : {kPoll, delegate->cloudBackoff}) {
                if (http.waiting() == 0 && interval.count() > 0) timers.tick(interval);
            }
        }
        ASSERT_EQ(http.waiting(), 1u) << "one read goes out after each answer";
        http.answer(std::move(reply));
        executor.runAll();
    }

    // Room AB12CD, joined (plain polls) or created here with `pairUrl` (its log followed once
    // the first poll shows it), with its first read answered.
    void openRoom(bool joined, const std::string& pairUrl = "https://relay.test/?room=AB12CD") {
        window().modeSegment.index = 1;
        if (joined) {
            window().pinInput.setText("AB12CD");
            delegate->joinEnteredPin();
            answerRead(answered(200, state(1, 0)));
            return;
        }
        delegate->createCloudRoom();
        // answer() serves the oldest request, so nothing else may be waiting when a room is opened
        // this way.
        ASSERT_TRUE(http.answer(
            answered(200, R"({"room":"AB12CD","pairUrl":")" + pairUrl + R"(","key":"k"})")));
        executor.runAll();
        answerRead(answered(200, R"({"state":{"seq":3,"slide":0,"blackout":false},"log":256,)"
                                 R"("commands":[],"missed":0})"));
        ASSERT_TRUE(delegate->cloudFollower.followsLog());
    }

    // An answer that presses nothing: the room's state as its first read gave it.
    std::string readAnswer(bool joined) const {
        // The same seq as the opening answer, so a good reply ends a failure without a key press
        // or a change of the room's state.
        return joined ? state(1, 0)
                      : R"({"state":{"seq":3,"slide":0,"blackout":false},"log":256,)"
                        R"("commands":[],"missed":0})";
    }

    // Answers the request on its way without running what it posted, as a reply that comes
    // while the main thread is busy.
    void answerOnly(HttpReply reply) { ASSERT_TRUE(http.answer(std::move(reply))); }

    int liveTimers(std::chrono::milliseconds interval) const {
        int live = 0;
        for (const auto& entry : timers.entries())
            live += entry->active && entry->interval == interval;
        return live;
    }

    std::string lastUrl() const { return http.urls.empty() ? "" : http.urls.back(); }

    // Tells what the platform watch would tell.
    class FakePathWatch : public PathWatch {
    public:
        void setChangeHandler(std::function<void(PathChange)> changed) override {
            changed_ = std::move(changed);
        }
        void tell(PathChange change) {
            if (changed_) changed_(change);
        }

    private:
        std::function<void(PathChange)> changed_;
    };

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    int slideRefreshes = 0;  // the slide show programs asked again
    FakePathWatch pathWatch;
    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    RecordingToolkit toolkit;
    ScriptedHttpClient http;
    std::shared_ptr<AppDelegate> delegate;
};

// A log read's answer with `commands` after seq 3, each given as (seq, action, left or none).
std::string logAnswer(int seq, const std::string& commands = "[]") {
    return R"({"state":{"seq":)" + std::to_string(seq) +
           R"(,"slide":0,"blackout":false},"log":256,"commands":)" + commands + R"(,"missed":0})";
}

constexpr const char* kReadAfter3 = "https://relay.test/api/room?room=AB12CD&after=3&wait=5";

// A 429 on a plain poll still out when the log read began gives up that read too, so the pause's
// end sends a new read; without that the follower waited for an answer it would drop, forever.
TEST_F(ScriptedRelayTest, TheEndOfARelaysPauseReadsTheLogAgain) {
    window().modeSegment.index = 1;
    delegate->createCloudRoom();
    ASSERT_TRUE(http.answer(answered(200, R"({"room":"AB12CD","key":"k"})")));
    executor.runAll();
    timers.tick(kPoll);
    timers.tick(kPoll);  // two plain polls on their way
    ASSERT_EQ(http.waiting(), 2u);
    answerOnly(answered(200, logAnswer(3)));  // shows the log: the log read goes out
    executor.runAll();
    ASSERT_EQ(lastUrl(), kReadAfter3);
    HttpReply tooMany = answered(429, "{}");
    tooMany.retryAfter = 1s;
    answerOnly(tooMany);  // the second poll's answer
    executor.runAll();
    EXPECT_EQ(window().logLabel.text(),
              "Cloud relay asks to wait: reading room AB12CD again in 1 s");
    const std::size_t sent = http.urls.size();
    timers.tick(1000ms);
    ASSERT_EQ(http.urls.size(), sent + 1) << "the pause's end reads the log";
    EXPECT_EQ(lastUrl(), kReadAfter3);
    // The read given up answers late: dropped. The new one presses its tap.
    answerOnly(answered(200, logAnswer(4, R"([{"seq":4,"action":"next"}])")));
    executor.runAll();
    EXPECT_TRUE(keyboard.pressed.empty());
    answerOnly(answered(200, logAnswer(4, R"([{"seq":4,"action":"next"}])")));
    executor.runAll();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow});
}

// "left" counts from the reply's receipt; the main thread's wait for it counts against it.
TEST_F(ScriptedRelayTest, LoggedCommandsPastTheirTimeAreNotPressedAndSaidSo) {
    openRoom(false);  // its first log read is on its way
    answerOnly(answered(200, logAnswer(7, R"([{"seq":4,"action":"next","left":3000},)"
                                          R"({"seq":5,"action":"prev","left":400},)"
                                          R"({"seq":6,"action":"esc","left":2000},)"
                                          R"({"seq":7,"action":"blackout"}])")));
    // The main thread takes it 0.5 s later; a clock step of the wall clock would change nothing.
    now += 500ms;
    executor.runAll();
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::Escape, Key::LetterB}));
    ASSERT_EQ(http.sideBodies.size(), 1u);
    EXPECT_EQ(
        http.sideBodies[0],
        R"({"action":"outcome","room":"AB12CD","key":"k","outcomes":[{"seq":4,"pressed":true},)"
        R"({"seq":5,"pressed":false,"reason":"the receiver did not take it in time"},)"
        R"({"seq":6,"pressed":true},{"seq":7,"pressed":true}]})");
    EXPECT_EQ(window().logLabel.text(),
              "Not pressed: 1 tap of Cloud Room AB12CD came too late (the phone was told)");
    EXPECT_EQ(delegate->cloudFollower.logReadAfter(), 7);

    // A main thread stalled past the dispatch bound drops what it took, as the LAN road does.
    keyboard.pressed.clear();
    answerOnly(answered(200, logAnswer(8, R"([{"seq":8,"action":"next","left":3000}])")));
    now += CommandQueue::kDispatchBound + 1ms;
    executor.runAll();
    EXPECT_TRUE(keyboard.pressed.empty());
    ASSERT_EQ(http.sideBodies.size(), 2u);
    EXPECT_EQ(http.sideBodies[1], R"({"action":"outcome","room":"AB12CD","key":"k","outcomes":[)"
                                  R"({"seq":8,"pressed":false,"reason":"receiver busy"}]})");
    EXPECT_EQ(delegate->cloudFollower.logReadAfter(), 8);
}

// A held read that failed after a while (its path found dead) is sent again at once; reads that
// fail at once back off as before.
TEST_F(ScriptedRelayTest, AReadThatDiedAfterAWhileIsSentAgainAtOnce) {
    openRoom(false);
    ASSERT_EQ(http.waiting(), 1u);
    now += AppDelegate::kCloudDeadPathAfter;
    answerOnly(failedWith(HttpFailure::Other));
    executor.runAll();
    ASSERT_EQ(http.waiting(), 1u) << "no wait after a read that was open for a while";
    EXPECT_EQ(lastUrl(), kReadAfter3);
    EXPECT_TRUE(http.fresh.back()) << "a kept connection may share the dead one's path";
    // The new connection is refused at once: the back-off waits its time now.
    answerOnly(failedWith(HttpFailure::ConnectionRefused));
    executor.runAll();
    EXPECT_EQ(http.waiting(), 0u);
    EXPECT_EQ(liveTimers(700ms), 1);
}

// A held read answered with garbage or half an answer presses nothing and is read again: at once
// after a hold, after the back-off when it came at once, so a broken relay is never asked in a
// loop; the commands come whole in a later answer.
TEST_F(ScriptedRelayTest, AGarbledAnswerToAHeldReadPressesNothingAndIsReadAgain) {
    const std::string whole =
        logAnswer(5, R"([{"seq":4,"action":"next"},{"seq":5,"action":"prev"}])");
    struct Case {
        const char* name;
        HttpReply reply;
    };
    const Case cases[] = {
        {"not JSON", answered(200, "<html>502 Bad Gateway</html>")},
        {"cut in the middle", answered(200, whole.substr(0, whole.size() / 2))},
        {"a state without a seq",
         answered(200, R"({"state":{"slide":4},"log":256,"commands":[]})")},
        {"the transfer broke off", failedWith(HttpFailure::Other)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openRoom(false);
        keyboard.pressed.clear();
        ASSERT_EQ(http.waiting(), 1u);
        now += 5s;  // held by the relay
        answerOnly(c.reply);
        executor.runAll();
        EXPECT_TRUE(keyboard.pressed.empty());
        ASSERT_EQ(http.waiting(), 1u) << "read again at once after a hold";
        EXPECT_EQ(lastUrl(), kReadAfter3);
        answerOnly(c.reply);  // at once this time
        executor.runAll();
        EXPECT_EQ(http.waiting(), 0u) << "a quick garbled answer waits the back-off";
        answerRead(answered(200, whole));
        EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::LeftArrow}));
        // An answer at once that changes nothing: nothing on its way for the next case.
        answerRead(answered(200, logAnswer(5)));
        ASSERT_EQ(http.waiting(), 0u);
    }
}

// Addresses that changed or a wake from suspend give up the held read for a new one at once.
TEST_F(ScriptedRelayTest, APathChangeReadsTheLogAgainAtOnce) {
    openRoom(false);
    ASSERT_EQ(http.waiting(), 1u);
    for (const PathChange change : {PathChange::AddressesChanged, PathChange::Resumed}) {
        SCOPED_TRACE(change == PathChange::Resumed ? "resumed" : "addresses");
        const std::size_t sent = http.urls.size();
        pathWatch.tell(change);
        ASSERT_EQ(http.urls.size(), sent + 1);
        EXPECT_EQ(lastUrl(), kReadAfter3);
        EXPECT_TRUE(http.fresh.back()) << "kept connections may be on the old path";
    }
    // The reads given up answer with the tap: dropped; the newest presses it once.
    const std::string tap = logAnswer(4, R"([{"seq":4,"action":"prev"}])");
    answerOnly(answered(200, tap));
    answerOnly(answered(200, tap));
    executor.runAll();
    EXPECT_TRUE(keyboard.pressed.empty());
    answerOnly(answered(200, tap));
    executor.runAll();
    EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::LeftArrow});
    EXPECT_FALSE(http.fresh.back()) << "reads after an answer keep their connection";

    // While the relay asked to wait, the pause is kept.
    answerRead(answered(429, "{}"));
    const std::size_t sent = http.urls.size();
    pathWatch.tell(PathChange::Resumed);
    EXPECT_EQ(http.urls.size(), sent);
}

// A relay that restarted without the room: a room made here is opened again with its PIN and
// key, so the phone goes on; a PIN taken meanwhile makes a new room; anything else ends it.
TEST_F(ScriptedRelayTest, ARoomTheRelayLostIsOpenedAgainWithItsPinAndKey) {
    const std::string reopen = R"({"action":"create","total":120,"room":"AB12CD","key":"k"})";
    const std::string gone =
        "Cloud room PIN AB12CD is not at the relay (ended or mistyped) \u00b7 New Cloud Room "
        "makes another";
    struct Case {
        const char* name;
        HttpReply reply;
        std::string said;
        std::string pinAfter;
    };
    const Case cases[] = {
        {"opened again", answered(200, R"({"room":"AB12CD","key":"k"})"),
         "Cloud Room AB12CD opened again at the relay (it had restarted) \u00b7 Waiting for "
         "phone taps...",
         "AB12CD"},
        {"PIN taken", answered(409, R"({"error":"room taken"})"),
         "Cloud Room AB12CD was taken at the relay after it restarted \u00b7 new room ZX98WV: "
         "scan its code again",
         "ZX98WV"},
        {"key refused", answered(404, R"({"error":"not found"})"), gone, "AB12CD"},
        {"relay unreachable", failedWith(HttpFailure::ConnectionRefused), gone, "AB12CD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openRoom(false);
        const std::string link = delegate->cloudPairUrl;
        keyboard.pressed.clear();
        answerRead(answered(404, R"({"error":"not found"})"));
        ASSERT_EQ(http.waiting(), 1u);
        EXPECT_EQ(http.bodies.back(), reopen);
        EXPECT_EQ(http.urls.back(), "https://relay.test/api/room");
        answerOnly(c.reply);
        executor.runAll();
        if (c.pinAfter == "ZX98WV") {
            ASSERT_EQ(http.waiting(), 1u);
            EXPECT_EQ(http.bodies.back(), R"({"action":"create","total":120})");
            answerOnly(answered(200, R"({"room":"ZX98WV","key":"k2"})"));
            executor.runAll();
        }
        EXPECT_EQ(window().logLabel.text(), c.said);
        EXPECT_EQ(delegate->cloudRoomPin, c.pinAfter);
        if (c.pinAfter != "AB12CD") continue;
        if (c.said == gone) {
            EXPECT_EQ(http.waiting(), 0u);
            EXPECT_EQ(window().qrImageView.placeholder, gone);
            continue;
        }
        // Same link and key; the fresh room's log is read from 0, so its first tap is pressed.
        EXPECT_EQ(delegate->cloudPairUrl, link);
        EXPECT_EQ(delegate->cloudRoomKey, "k");
        ASSERT_EQ(http.waiting(), 1u);
        EXPECT_EQ(lastUrl(), "https://relay.test/api/room?room=AB12CD&after=0&wait=5");
        answerOnly(answered(200, logAnswer(1, R"([{"seq":1,"action":"next"}])")));
        executor.runAll();
        EXPECT_EQ(keyboard.pressed, std::vector<Key>{Key::RightArrow});
        // The next room starts with nothing on its way.
        answerRead(answered(200, logAnswer(1)));
        delegate->createCloudRoom();
        ASSERT_TRUE(http.answer(answered(200, R"({"room":"QQ11QQ"})")));
        executor.runAll();
        answerRead(answered(200, state(1, 0)));
    }
}

// Opening again is tried once: a reopened room that is lost again before any read of it was
// answered ends, rather than being opened in a loop.
TEST_F(ScriptedRelayTest, AReopenedRoomLostAgainAtOnceEnds) {
    openRoom(false);
    answerRead(answered(404, R"({"error":"not found"})"));
    answerOnly(answered(200, R"({"room":"AB12CD","key":"k"})"));
    executor.runAll();
    answerRead(answered(404, R"({"error":"not found"})"));
    EXPECT_EQ(http.waiting(), 0u);
    EXPECT_NE(window().logLabel.text().find("is not at the relay"), std::string::npos);
}

// Without a room the cloud tab shows no code: not the LAN link's while the room is made, and
// after a failed creation one short line of why in the QR box.
TEST_F(ScriptedRelayTest, WithoutARoomTheCloudTabShowsWhyAndNoCode) {
    struct Case {
        const char* name;
        HttpReply reply;
        std::string inBox;
    };
    const Case cases[] = {
        {"relay not running", failedWith(HttpFailure::ConnectionRefused),
         "Cloud relay not running at https://relay.test"},
        {"certificate", failedWith(HttpFailure::Tls),
         "Certificate of https://relay.test not trusted: set its CA file as relay-ca"},
        {"refused", answered(503, "{}"), "Cloud relay refused: HTTP 503"},
        {"no network", failedWith(HttpFailure::NoNetwork),
         "No network: https://relay.test cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window().qrImageView.setQrImage(generateQrImage("http://192.168.1.20:8788/?k=abcdefgh"));
        window().modeSegment.index = 1;
        delegate->modeChanged();
        EXPECT_FALSE(window().qrImageView.image.has_value()) << "the LAN code is gone at once";
        EXPECT_EQ(window().primaryCodeLabel.text(), "Creating Cloud Room...");
        answerOnly(c.reply);
        executor.runAll();
        EXPECT_FALSE(window().qrImageView.image.has_value());
        EXPECT_EQ(window().qrImageView.placeholder, c.inBox);
        EXPECT_EQ(window().primaryCodeLabel.text(), "Connecting Cloud Room...");
        EXPECT_TRUE(delegate->cloudRoomPin.empty());
        EXPECT_EQ(http.waiting(), 0u) << "nothing is retried";
        window().modeSegment.index = 0;
        delegate->modeChanged();
    }
    // The texts of the activity line stay as they were.
    window().modeSegment.index = 1;
    delegate->modeChanged();
    answerOnly(failedWith(HttpFailure::NoNetwork));
    executor.runAll();
    EXPECT_EQ(window().logLabel.text(),
              "Offline: use Direct Wi-Fi LAN tab (works without internet).");
}

// The room made here tells the relay its key profile: after creation when it is not the arrows
// the room starts with, and on every change; a joined room is not the receiver's to tell.
TEST_F(ScriptedRelayTest, TheCreatingReceiverTellsTheRelayItsKeyProfile) {
    delegate->selectKeyProfile(KeyProfile::Pages);
    EXPECT_TRUE(http.sideBodies.empty()) << "no room yet";
    openRoom(false);
    ASSERT_EQ(http.sideBodies.size(), 1u);
    EXPECT_EQ(http.sideBodies[0], R"({"action":"keys","room":"AB12CD","key":"k","keys":"pages"})");
    delegate->selectKeyProfile(KeyProfile::Arrows);
    ASSERT_EQ(http.sideBodies.size(), 2u);
    EXPECT_EQ(http.sideBodies[1], R"({"action":"keys","room":"AB12CD","key":"k","keys":"arrows"})");
    // Joined by PIN: nothing to tell.
    window().pinInput.setText("ZZ99ZZ");
    delegate->joinEnteredPin();
    delegate->selectKeyProfile(KeyProfile::Pages);
    EXPECT_EQ(http.sideBodies.size(), 2u);
}

// Each way reads can fail is named once however often the reads are retried, and the room
// reached again is told once.
TEST_F(ScriptedRelayTest, FailingReadsNameTheirCauseOnceAndTheRecoveryOnce) {
    const std::string again = "; retrying room AB12CD.";
    struct Case {
        const char* name;
        HttpReply reply;
        std::string said;
    };
    const Case cases[] = {
        {"relay not running", failedWith(HttpFailure::ConnectionRefused),
         "Cloud relay not running: nothing answers at https://relay.test" + again},
        {"no network", failedWith(HttpFailure::NoNetwork),
         "No network: the cloud relay https://relay.test cannot be reached" + again},
        {"TLS", failedWith(HttpFailure::Tls),
         "Untrusted certificate at https://relay.test (a private relay needs its CA file)" + again},
        {"time-out", failedWith(HttpFailure::TimedOut),
         "The cloud relay https://relay.test did not answer in time" + again},
        {"reset", failedWith(HttpFailure::Other),
         "Cannot reach the cloud relay https://relay.test" + again},
        {"server error", answered(503, "{}"),
         "The cloud relay https://relay.test refused with HTTP 503" + again},
    };
    for (const bool joined : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(joined ? "plain polls, " : "log reads, ") + c.name);
            openRoom(joined);
            answerRead(c.reply);
            EXPECT_EQ(window().logLabel.text(), c.said);
            // A LAN tap writes the line meanwhile; further failed reads leave it.
            window().logLabel.setText("[14:03:27] Sent NEXT via LAN Wi-Fi (#1)");
            for (int retry = 0; retry < 4; ++retry) answerRead(c.reply);
            EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent NEXT via LAN Wi-Fi (#1)");

            answerRead(answered(200, readAnswer(joined)));
            EXPECT_EQ(window().logLabel.text(),
                      "Cloud Room AB12CD reached again \u00b7 Waiting for phone taps...");
            window().logLabel.setText("");
            answerRead(answered(200, readAnswer(joined)));
            EXPECT_EQ(window().logLabel.text(), "");
            // A new cause after the recovery is told again.
            answerRead(failedWith(HttpFailure::NoNetwork));
            EXPECT_NE(window().logLabel.text().find("No network"), std::string::npos);
            answerRead(answered(200, readAnswer(joined)));
        }
    }
}

// A room the relay no longer knows leaves no code to scan and no link to copy; the next room
// shows its own again.
TEST_F(ScriptedRelayTest, AGoneRoomShowsWhyInsteadOfItsCode) {
    const std::string gone =
        "Cloud room PIN AB12CD is not at the relay (ended or mistyped) \u00b7 New Cloud Room "
        "makes another";
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined" : "created here");
        openRoom(joined);
        if (!joined) {
            ASSERT_TRUE(window().qrImageView.image.has_value());
            EXPECT_TRUE(window().copyButton.enabled);
        }
        answerRead(answered(404, R"({"error":"not found"})"));
        // A room made here is opened again first; this relay refuses its key.
        if (!joined) answerOnly(answered(404, R"({"error":"not found"})"));
        executor.runAll();
        EXPECT_EQ(window().logLabel.text(), gone);
        EXPECT_FALSE(window().qrImageView.image.has_value());
        EXPECT_EQ(window().qrImageView.placeholder, gone);
        EXPECT_EQ(window().urlDetailLabel.text(), gone);
        EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: AB12CD");
        EXPECT_FALSE(window().copyButton.enabled);
        EXPECT_EQ(http.waiting(), 0u);

        // New Cloud Room: its code and link are shown.
        delegate->createCloudRoom();
        ASSERT_TRUE(http.answer(
            answered(200, R"({"room":"ZX98WV","pairUrl":"https://relay.test/?room=ZX98WV"})")));
        executor.runAll();
        ASSERT_TRUE(window().qrImageView.image.has_value());
        EXPECT_EQ(*window().qrImageView.image, generateQrImage("https://relay.test/?room=ZX98WV"));
        EXPECT_EQ(window().urlDetailLabel.text(), "https://relay.test/?room=ZX98WV");
        EXPECT_TRUE(window().copyButton.enabled);
        // The new room's first read, so the next case starts with nothing on its way.
        answerRead(answered(200, state(1, 0)));
    }
}

// The slide number the room's phones see: only while the presenter allows it, only the number
// and the count (never the notes), each change at most once a second and a withdrawal at once,
// a failed telling told again; the programs are asked again after cloud commands are pressed.
TEST_F(ScriptedRelayTest, ARoomMadeHereIsToldTheSlideNumberOnlyWhileThePresenterAllowsIt) {
    const auto body = [](const char* slide) {
        return std::string(R"({"action":"slide","room":"AB12CD","key":"k","slide":)") + slide + "}";
    };
    openRoom(false);
    EXPECT_EQ(slideRefreshes, 0) << "nobody asks the programs while it is off";
    delegate->focusedSlideChanged(Slide{4, 12, "private speaker notes"});
    EXPECT_TRUE(http.slideBodies.empty()) << "off by default";
    EXPECT_FALSE(delegate->slideNumberShownOnCloudPhones());

    delegate->showSlideNumberOnCloudPhones(true);
    EXPECT_EQ(slideRefreshes, 1) << "the programs are asked at once";
    ASSERT_EQ(http.slideBodies.size(), 1u);
    EXPECT_EQ(http.slideBodies[0], body(R"({"number":4,"count":12})"));
    EXPECT_EQ(window().logLabel.text(), std::string(kCloudSlideNumberOnText));
    // It did not reach the relay: told again after two seconds.
    ASSERT_TRUE(http.answerSlide(failedWith(HttpFailure::NoNetwork)));
    executor.runAll();
    EXPECT_EQ(http.slideBodies.size(), 1u);
    ASSERT_EQ(liveTimers(2000ms), 1);
    now += 2s;
    timers.tick(2000ms);
    ASSERT_EQ(http.slideBodies.size(), 2u);
    EXPECT_EQ(http.slideBodies[1], body(R"({"number":4,"count":12})"));
    ASSERT_TRUE(http.answerSlide(answered(200, R"({"ok":true})")));
    executor.runAll();

    // Flipped twice within the second: only the slide shown when it is up is told.
    now += 200ms;
    delegate->focusedSlideChanged(Slide{5, 12, std::nullopt});
    delegate->focusedSlideChanged(Slide{6, 12, "more notes"});
    EXPECT_EQ(http.slideBodies.size(), 2u);
    now += 800ms;
    EXPECT_EQ(timers.tick(800ms), 1);
    ASSERT_EQ(http.slideBodies.size(), 3u);
    EXPECT_EQ(http.slideBodies[2], body(R"({"number":6,"count":12})"));
    ASSERT_TRUE(http.answerSlide(answered(200, R"({"ok":true})")));
    executor.runAll();

    // A tap pressed from the room's log: the programs are asked again.
    answerRead(answered(200, logAnswer(4, R"([{"seq":4,"action":"next","left":3000}])")));
    EXPECT_EQ(keyboard.pressed.size(), 1u);
    EXPECT_EQ(slideRefreshes, 2);

    // No program tells any more: forgotten, as a change.
    now += 2s;
    delegate->focusedSlideChanged(std::nullopt);
    ASSERT_EQ(http.slideBodies.size(), 4u);
    EXPECT_EQ(http.slideBodies[3], body("null"));
    ASSERT_TRUE(http.answerSlide(answered(200, R"({"ok":true})")));
    executor.runAll();
    now += 2s;
    delegate->focusedSlideChanged(Slide{7, 12, std::nullopt});
    ASSERT_EQ(http.slideBodies.size(), 5u);
    EXPECT_EQ(http.slideBodies[4], body(R"({"number":7,"count":12})"));

    // The presenter takes it away: forgotten at once, and no later slide is told.
    delegate->showSlideNumberOnCloudPhones(false);
    ASSERT_EQ(http.slideBodies.size(), 6u);
    EXPECT_EQ(http.slideBodies[5], body("null"));
    EXPECT_EQ(window().logLabel.text(), std::string(kCloudSlideNumberOffText));
    now += 2s;
    delegate->focusedSlideChanged(Slide{8, 12, std::nullopt});
    timers.tick(1000ms);
    EXPECT_EQ(http.slideBodies.size(), 6u);
    for (const std::string& sent : http.slideBodies) {
        EXPECT_EQ(sent.find("notes"), std::string::npos) << sent;
    }
}

// A joined room has no key: it is told nothing. A room made here that another replaces is
// told to forget its number, and the new one is told it afresh; a count past the relay's
// bound is no number.
TEST_F(ScriptedRelayTest, OnlyTheCurrentRoomMadeHereShowsTheSlideNumber) {
    delegate->showSlideNumberOnCloudPhones(true);
    delegate->focusedSlideChanged(Slide{2, 9, std::nullopt});
    EXPECT_TRUE(http.slideBodies.empty()) << "no room yet";
    openRoom(true);
    delegate->focusedSlideChanged(Slide{3, 9, std::nullopt});
    EXPECT_TRUE(http.slideBodies.empty()) << "a joined room";

    const int refreshesBefore = slideRefreshes;
    delegate->createCloudRoom();
    ASSERT_TRUE(http.answer(answered(200, R"({"room":"CD34EF","key":"k2"})")));
    executor.runAll();
    EXPECT_EQ(slideRefreshes, refreshesBefore + 1) << "a room made while it is on asks them";
    ASSERT_EQ(http.slideBodies.size(), 1u);
    EXPECT_EQ(http.slideBodies[0],
              R"({"action":"slide","room":"CD34EF","key":"k2","slide":{"number":3,"count":9}})");
    delegate->createCloudRoom();
    ASSERT_TRUE(http.answer(answered(200, R"({"room":"GH56IJ","key":"k3"})")));
    executor.runAll();
    ASSERT_EQ(http.slideBodies.size(), 3u);
    EXPECT_EQ(http.slideBodies[1], R"({"action":"slide","room":"CD34EF","key":"k2","slide":null})");
    EXPECT_EQ(http.slideBodies[2],
              R"({"action":"slide","room":"GH56IJ","key":"k3","slide":{"number":3,"count":9}})");
    now += 2s;
    delegate->focusedSlideChanged(Slide{1, 100001, std::nullopt});
    ASSERT_EQ(http.slideBodies.size(), 4u);
    EXPECT_EQ(http.slideBodies[3], R"({"action":"slide","room":"GH56IJ","key":"k3","slide":null})");
}

}  // namespace
}  // namespace lecternix
