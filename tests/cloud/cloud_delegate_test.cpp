#include <algorithm>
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
constexpr auto kWait = 20s;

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
        services.steadyClock = [this] { return now; };
        auto made = std::make_shared<AppDelegate>(std::move(services));
        made->setupWindow();
        return made;
    }

    FakeWindow& window() { return *toolkit.window; }

    int livePollTimers() const {
        int live = 0;
        for (const auto& entry : timers.entries())
            live += entry->active && entry->interval == kPoll;
        return live;
    }

    // Waits until every request sent so far is answered, then runs what the replies posted.
    void settle() {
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
    std::chrono::steady_clock::time_point now{};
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
    EXPECT_EQ(window().primaryCodeLabel.text(), "Creating Cloud Room...");
    EXPECT_FALSE(window().cloudControlsRow.isHidden());
    settle();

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
    const std::string notARoom =
        "The answer of " + relay.base() + " is not a cloud room: is it a Lecternix relay?";
    const Case cases[] = {
        {"room a number", "normal", R"({"room":123456})", notARoom},
        {"room null", "normal", R"({"room":null})", notARoom},
        {"empty object", "normal", "{}", notARoom},
        {"top-level array", "normal", R"(["ROOM12"])", notARoom},
        {"empty body", "normal", "", notARoom},
        {"not JSON", "normal", "<html>Bad Gateway</html>", notARoom},
        {"connection reset", "reset", R"({"room":"NEW123"})",
         "Cannot reach the cloud relay " + relay.base() +
             "; try again. The Direct Wi-Fi LAN tab works without it."},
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
        EXPECT_EQ(window().primaryCodeLabel.text(), "Creating Cloud Room...");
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
    EXPECT_EQ(keyboard.permissionRequests, 3);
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
    relay.setPollReplies({state(1, 0), state(2, 3)});
    tick();
    join("ab12cd");
    EXPECT_EQ(livePollTimers(), 1);
    tick();
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(delegate->cloudFollower.stored().seq, 2);
}

TEST_F(CloudDelegateTest, ThePinReachesTheRelayPercentEncodedInThePollRequest) {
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
        const int index = relay.stats().requests;
        timers.tick(kPoll);
        EXPECT_TRUE(relay.waitForRequests(index + 1, kWait));
        return index;
    }

    // Answers held request `index` with `body` and runs what its reply posted.
    void answer(int index, const std::string& body) {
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
        std::this_thread::sleep_for(kPoll);
    }
    EXPECT_LT(http->finished(), 4);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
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
    ASSERT_TRUE(http->waitForFinished(2, kWait));
    delegate.reset();
    EXPECT_EQ(executor.runAll(), 2u);
    EXPECT_EQ(livePollTimers(), 0);
}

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
        tick();
        settleAll();
    }
    // Settles until no further request goes out.
    void settleAll() {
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
    EXPECT_EQ(head(2), "GET /api/room?room=K7Q2ZP&after=4&wait=25 HTTP/1.1\r\n" + hostLine() +
                           "\r\nX-Room-Key: Zz-9");
    timers.tick(kPoll);
    EXPECT_EQ(relay.stats().requests, 3);

    // Taps that landed together: next, blackout, prev, blackout, blackout; each once, in order.
    keyboard.pressed.clear();
    relay.setMode("normal");
    relay.setPollReplies({logged(9)});
    now += 1s;  // the held read was answered after a while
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
              "GET /api/room?room=K7Q2ZP&after=9&wait=25 HTTP/1.1");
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
              "GET /api/room?room=K7Q2ZP&after=400&wait=25 HTTP/1.1");
}

TEST_F(LogRelayTest, FailedLogReadsBackOffFromOnePollToFiveSeconds) {
    createRoom(logged(3));
    relay.setMode("reset");
    timers.tick(kPoll);
    const std::vector<std::chrono::milliseconds> waits = {350ms,  700ms,  1400ms,
                                                          2800ms, 5000ms, 5000ms};
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        // The read on its way fails; the next one waits for the back-off timer.
        const int sent = http->sent();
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
    now += kPoll;
    ASSERT_TRUE(http->waitForFinished(requests + 1, kWait));
    executor.runAll();
    ASSERT_TRUE(relay.waitForRequests(requests + 2, kWait));
    for (int i = requests; i < requests + 2; ++i) {
        const std::string line = relay.request(i).substr(0, relay.request(i).find("\r\n"));
        EXPECT_EQ(line, "GET /api/room?room=K7Q2ZP&after=3&wait=25 HTTP/1.1");
    }
}

TEST_F(LogRelayTest, ARelayThatStopsKeepingALogIsPolledAgain) {
    createRoom(logged(3));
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
        now += 1s;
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
    EXPECT_EQ(line, "GET /api/room?room=K7Q2ZP&after=3&wait=25 HTTP/1.1");
}

TEST_F(CloudDelegateTest, WithoutARelayTheCloudActionsOnlyExplain) {
    for (const std::string& base : {std::string(), relay.base()}) {
        SCOPED_TRACE(base.empty() ? "no base" : "no client");
        auto offline = makeDelegate(base.empty() ? http.get() : nullptr, base);
        FakeWindow& view = window();
        view.modeSegment.index = 1;
        const auto actions = {&AppDelegate::modeChanged, &AppDelegate::createCloudRoom,
                              &AppDelegate::joinEnteredPin};
        for (auto action : actions) {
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

// Answers each request only when the test says, with the reply the test gives.
class ScriptedHttpClient : public HttpClient {
public:
    void send(HttpRequest request, ReplyHandler handler) override {
        urls.push_back(request.url);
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
    std::vector<std::string> urls;

private:
    std::deque<ReplyHandler> pending_;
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
        delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->setupWindow();
    }

    FakeWindow& window() { return *toolkit.window; }

    // Answers the read on its way (or the one the next tick of any waiting timer sends) and
    // runs what the answer posted.
    void answerRead(HttpReply reply) {
        if (http.waiting() == 0) {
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
        ASSERT_TRUE(http.answer(
            answered(200, R"({"room":"AB12CD","pairUrl":")" + pairUrl + R"(","key":"k"})")));
        executor.runAll();
        answerRead(answered(200, R"({"state":{"seq":3,"slide":0,"blackout":false},"log":256,)"
                                 R"("commands":[],"missed":0})"));
        ASSERT_TRUE(delegate->cloudFollower.followsLog());
    }

    // An answer that presses nothing: the room's state as its first read gave it.
    std::string readAnswer(bool joined) const {
        return joined ? state(1, 0)
                      : R"({"state":{"seq":3,"slide":0,"blackout":false},"log":256,)"
                        R"("commands":[],"missed":0})";
    }

    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    RecordingToolkit toolkit;
    ScriptedHttpClient http;
    std::shared_ptr<AppDelegate> delegate;
};

// Each way reads can fail is named once however often the reads are retried, and the room
// reached again is told once.
TEST_F(ScriptedRelayTest, FailingReadsNameTheirCauseOnceAndTheRecoveryOnce) {
    const std::string again =
        "; reading Cloud Room AB12CD again until it answers. The Direct Wi-Fi LAN tab works "
        "without it.";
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
         "TLS error with the cloud relay https://relay.test: its certificate is not trusted here "
         "(a private relay needs its CA file)" +
             again},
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

}  // namespace
}  // namespace lecternix
