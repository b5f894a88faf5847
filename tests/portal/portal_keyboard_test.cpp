// The RemoteDesktop portal backend against the fake portal of the tests (fake_portal.py) on a
// private session bus that this program starts. Skipped (status 77) when dbus-daemon, python3's
// dbus module or GLib's bindings are missing.
#include "platform/portal/portal_keyboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "platform/keyboard/key_table.h"
#include "platform/keyboard/keyboard_factory.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/receiver_texts.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/free_ports.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using test_support::ChildProcess;
using Json = nlohmann::json;

// RUN_ALL_TESTS returns 0 or 1, so this status cannot be mistaken for a pass or a failure.
constexpr int kSkipped = 77;
constexpr std::chrono::milliseconds kStartTimeout{10000};
// An upper bound, not a delay: waitFor returns as soon as its condition holds, so only a failing
// test takes this long.
constexpr int kWaitMs = 10000;

// The fake portal of one test, on the program's private bus.
class FakePortal {
public:
    // Returns a portal only after the script has printed "ready", so a test that holds one can use
    // it at once. A script that does not start, prints something else first or stays silent for 10
    // s gives nullopt. The child process belongs to the returned object, and tests reset that
    // object to make the portal's service go.
    static std::optional<FakePortal> start(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{LECTERNIX_SYSTEM_PYTHON3, LECTERNIX_FAKE_PORTAL};
        argv.insert(argv.end(), options.begin(), options.end());
        std::optional<ChildProcess> child = ChildProcess::start(argv);
        if (!child) return std::nullopt;
        if (child->readLine(kStartTimeout) != "ready") return std::nullopt;
        return FakePortal(std::move(*child));
    }

    // Every call the portal has had, oldest first.
    Json calls() const {
        // The script answers with one string of JSON. An error or a timeout reads as an empty
        // list, so a waitFor condition that counts calls keeps polling instead of failing on a
        // parse error.
        const QDBusMessage reply = control("Calls");
        if (reply.type() != QDBusMessage::ReplyMessage) return Json::array();
        return Json::parse(reply.arguments().first().toString().toStdString());
    }

    // Keeps the order of calls(), so front() is the first call of that method and back() the
    // newest. Each use asks the portal again, so a result is a snapshot and does not grow.
    std::vector<Json> callsOf(const std::string& method) const {
        std::vector<Json> found;
        for (const Json& call : calls()) {
            if (call["method"] == method) found.push_back(call);
        }
        return found;
    }

    // Changes the answer of a portal that is already running, for the Start calls that follow. The
    // tests use 0 for granted, 1 for refused by the user and 2 for a failure.
    void setStartResponse(unsigned code) const { control("SetStartResponse", {code}); }
    // Ends the sessions from the desktop's side and returns how many there were. A failed call
    // reads as 0, so the tests compare the result with 1 to be sure that a session was really
    // closed.
    unsigned closeSessions() const {
        return control("CloseSessions").arguments().value(0).toUInt();
    }

private:
    explicit FakePortal(ChildProcess child) : child_(std::move(child)) {}

    // Test-only methods live on an interface of their own, at the portal's bus name and object
    // path. QDBus::Block waits without running the event loop, so the keyboard under test handles
    // no reply or signal during the call; that happens later, in waitFor or processEvents.
    static QDBusMessage control(const QString& method, const QList<QVariant>& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                           "/org/freedesktop/portal/desktop",
                                                           "org.lecternix.test.FakePortal", method);
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }

    ChildProcess child_;
};

// Runs the Qt event loop while it waits. PortalKeyboard gets its replies and signals through that
// loop, so a plain sleep here would stop the very progress that the condition waits for. Gives
// false when the time is up.
bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kWaitMs); }

// The options entry `key` of an a{sv} argument as (type, value), or none.
std::optional<std::pair<std::string, Json>> option(const Json& argument, const std::string& key) {
    // Asked before the lookup, because operator[] on a const Json must not be given a missing key.
    // Returning none also lets tests check that an option was left out.
    if (!argument["value"].contains(key)) return std::nullopt;
    const Json& entry = argument["value"][key];
    return std::pair<std::string, Json>{entry["type"], entry["value"]};
}

// The D-Bus signature of each argument, in order. A portal call with the right values but the
// wrong types is still a wrong call, so the tests check both.
std::vector<std::string> types(const Json& call) {
    std::vector<std::string> found;
    for (const Json& argument : call["args"]) found.push_back(argument["type"]);
    return found;
}

// Records what PortalKeyboard reports through its failure handler. The handler keeps a pointer to
// this object, so it has to stay in place and outlive the keyboard; seen and reasons grow
// together, so equal indexes belong together.
struct Failures {
    PortalKeyboard::FailureHandler handler() {
        return [this](PortalKeyboard::Failure failure, const std::string& reason) {
            seen.push_back(failure);
            reasons.push_back(reason);
        };
    }
    std::vector<PortalKeyboard::Failure> seen;
    std::vector<std::string> reasons;
};

class PortalKeyboardTest : public ::testing::Test {
protected:
    // Only names the folder. It does not exist when a test begins, so there is no token to offer
    // and the keyboard has to create the path when it saves one.
    void SetUp() override {
        // Per process: the suite may run beside another copy of itself on the machine.
        stateDir = std::filesystem::path(::testing::TempDir()) /
                   ("portal-state-" + std::to_string(getpid()));
    }
    void TearDown() override { std::filesystem::remove_all(stateDir); }

    // The same folder and file name that the receiver uses below XDG_STATE_HOME, as the
    // PortalReceiverTest about the token relies on.
    std::string tokenPath() const {
        return stateDir / "lecternix-receiver" / "portal-restore-token";
    }

    std::filesystem::path stateDir;
    Failures failures;
};

struct VersionCase {
    const char* what;
    std::vector<std::string> options;
    bool persists;  // persist_mode and the restore token are used
};

// Runs a whole session against each kind of portal and then compares the portal's record with it
// call by call: three calls to set up, two for each key press, one to close. With version 2 a
// second keyboard follows, to show that the saved token is used.
TEST_F(PortalKeyboardTest, OneSessionCarriesEveryPressAsKeysymDownThenUpAndClosesAtTheEnd) {
    const VersionCase cases[] = {
        {"version 1, handle as a string (xdg-desktop-portal 1.16)", {"--version", "1"}, false},
        {"version 1, handle as an object path",
         {"--version", "1", "--session-handle-type", "o"},
         false},
        {"version 2 with a restore token",
         {"--version", "2", "--session-handle-type", "o", "--restore-token", "token-1"},
         true},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one state folder. A token left by an earlier case would be offered here
        // and would also spoil the check that version 1 writes none.
        std::filesystem::remove_all(stateDir);
        std::optional<FakePortal> portal = FakePortal::start(c.options);
        ASSERT_TRUE(portal.has_value());
        auto keyboard = std::make_unique<PortalKeyboard>(QDBusConnection::sessionBus(), tokenPath(),
                                                         failures.handler());
        // Nothing has called requestPermission: the constructor asks for the session itself, and
        // the answers are handled while this waits.
        ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));

        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            for (const KeyCodes& row : kKeyTable) {
                EXPECT_EQ(keyboard->pressKey(row.key), PressOutcome::Sent);
            }
        }
        // Each press is two notifies, down and up. A table of 10 keys would give 2 * 10 * 3 = 60.
        const std::size_t expectedNotifies = 2 * kKeyTable.size() * kRounds;
        // Sent means handed over, not yet recorded by the portal, so the count is awaited before
        // the keyboard goes away.
        ASSERT_TRUE(waitFor(
            [&] { return portal->callsOf("NotifyKeyboardKeysym").size() == expectedNotifies; }));
        // Destroying the keyboard is what sends Session.Close, so it comes before the record is
        // read.
        keyboard.reset();

        const Json calls = portal->calls();
        // CreateSession, SelectDevices and Start, then the notifies, then Session.Close. The total
        // is exact, so a repeated or additional recorded call fails here before the indexes below
        // could point at the wrong entries.
        ASSERT_EQ(calls.size(), 3 + expectedNotifies + 1) << calls.dump(1);
        const Json& create = calls[0];
        const Json& select = calls[1];
        const Json& start = calls[2];
        EXPECT_EQ(create["method"], "CreateSession");
        EXPECT_EQ(types(create), std::vector<std::string>{"a{sv}"});
        EXPECT_EQ(option(create["args"][0], "handle_token").value().first, "s");
        const auto sessionToken = option(create["args"][0], "session_handle_token");
        ASSERT_TRUE(sessionToken.has_value());
        EXPECT_EQ(sessionToken->first, "s");
        // The session's path, as the portal forms it from the caller's name and token.
        std::string sender = std::string(create["sender"]).substr(1);
        // A bus name such as ":1.42" has lost its colon above and becomes "1_42" here, since an
        // object path element may not contain dots. With the token "t" the path ends in
        // "/session/1_42/t".
        std::replace(sender.begin(), sender.end(), '.', '_');
        const std::string session = "/org/freedesktop/portal/desktop/session/" + sender + "/" +
                                    std::string(sessionToken->second);

        EXPECT_EQ(select["method"], "SelectDevices");
        // The session goes back to the portal as an object path in each case, even where
        // CreateSession returned its handle as a plain string.
        EXPECT_EQ(types(select), (std::vector<std::string>{"o", "a{sv}"}));
        EXPECT_EQ(select["args"][0]["value"], session);
        // The fake offers keyboard, pointer and touchscreen: the keyboard and the pointer are
        // asked for.
        EXPECT_EQ(option(select["args"][1], "types"), (std::pair<std::string, Json>{"u", 3}));
        EXPECT_EQ(option(select["args"][1], "handle_token").value().first, "s");
        if (c.persists) {
            EXPECT_EQ(option(select["args"][1], "persist_mode"),
                      (std::pair<std::string, Json>{"u", 2}));
        } else {
            // Version 1 does not know this option, so it must be absent rather than sent with some
            // neutral value.
            EXPECT_FALSE(option(select["args"][1], "persist_mode").has_value());
        }
        // The state folder was emptied above, so this first run has no token to offer, whatever
        // the version.
        EXPECT_FALSE(option(select["args"][1], "restore_token").has_value());

        EXPECT_EQ(start["method"], "Start");
        EXPECT_EQ(types(start), (std::vector<std::string>{"o", "s", "a{sv}"}));
        EXPECT_EQ(start["args"][0]["value"], session);

        for (std::size_t i = 0; i < expectedNotifies; ++i) {
            const Json& notify = calls[3 + i];
            // Two notifies share a key and the rounds repeat the table. For i = 5 that is
            // calls[8], row 2 of the table, and, as 5 is odd, the key going up.
            const KeyCodes& row = kKeyTable[(i / 2) % kKeyTable.size()];
            SCOPED_TRACE(i);
            EXPECT_EQ(notify["method"], "NotifyKeyboardKeysym");
            EXPECT_EQ(types(notify), (std::vector<std::string>{"o", "a{sv}", "i", "u"}));
            EXPECT_EQ(notify["args"][0]["value"], session);
            EXPECT_EQ(notify["args"][2]["value"], row.x11Keysym);
            EXPECT_EQ(notify["args"][3]["value"], i % 2 == 0 ? 1 : 0);
        }
        const Json& close = calls.back();
        EXPECT_EQ(close["method"], "Session.Close");
        EXPECT_EQ(close["path"], session);
        // Closing our own session is a normal end and must not be reported as a failure.
        EXPECT_TRUE(failures.seen.empty());

        // Version 2 keeps the token, for the user only, and the next run offers it.
        EXPECT_EQ(std::filesystem::exists(tokenPath()), c.persists);
        if (!c.persists) continue;
        struct stat info {};
        ASSERT_EQ(stat(tokenPath().c_str(), &info), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions: read and write
        // for the owner, nothing for anyone else.
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        // The same portal process serves this second run, so its record goes on growing:
        // SelectDevices number 0 belongs to the first keyboard and number 1 to this one.
        keyboard = std::make_unique<PortalKeyboard>(QDBusConnection::sessionBus(), tokenPath(),
                                                    failures.handler());
        ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
        const std::vector<Json> selects = portal->callsOf("SelectDevices");
        ASSERT_EQ(selects.size(), 2U);
        EXPECT_EQ(option(selects[1]["args"][1], "restore_token"),
                  (std::pair<std::string, Json>{"s", "token-1"}));
        keyboard.reset();
    }
}

// The constructor's request is still open during the first two calls, because no event has been
// handled yet, and the session is active during the third. All of them must be absorbed by the one
// session; a second CreateSession could bring the user a second dialog.
TEST_F(PortalKeyboardTest, AskingAgainWhileASessionIsRequestedOrActiveMakesNoSecondOne) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
    keyboard.requestPermission();
    keyboard.requestPermission();
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
    keyboard.requestPermission();
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);
    // Waiting for the press to arrive also runs the event loop after the last request, before the
    // sessions are counted.
    ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyKeyboardKeysym").size() == 2; }));
    EXPECT_EQ(portal->callsOf("CreateSession").size(), 1U);
}

TEST_F(PortalKeyboardTest, RefusalOrErrorLeavesItUntrustedAndAskingAgainStartsANewSession) {
    struct Case {
        const char* what;
        unsigned startResponse;
        PortalKeyboard::Failure failure;
    };
    const Case cases[] = {
        {"the user refused (1)", 1, PortalKeyboard::Failure::Refused},
        {"the portal failed (2)", 2, PortalKeyboard::Failure::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture outlives the loop's cases. Without this the failure of the first case would
        // satisfy the wait of the second at once. Assigning keeps the object's address, which the
        // handlers hold.
        failures = {};
        std::optional<FakePortal> portal =
            FakePortal::start({"--start-response", std::to_string(c.startResponse)});
        ASSERT_TRUE(portal.has_value());
        PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
        ASSERT_TRUE(waitFor([&] { return !failures.seen.empty(); }));
        EXPECT_EQ(failures.seen, std::vector<PortalKeyboard::Failure>{c.failure});
        EXPECT_FALSE(keyboard.isTrusted());
        // Without a session a press is refused on the spot. It is not kept for later either: the
        // last check of this case finds no notify even after a session has started.
        EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::CannotPress);

        // Comes before the new request, so that its Start is the one answered with success.
        portal->setStartResponse(0);
        keyboard.requestPermission();
        ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
        // One from the constructor and one from requestPermission: a refusal does not make the
        // keyboard try again by itself.
        EXPECT_EQ(portal->callsOf("CreateSession").size(), 2U);
        EXPECT_TRUE(portal->callsOf("NotifyKeyboardKeysym").empty());
    }
}

TEST_F(PortalKeyboardTest, SessionClosedByTheDesktopEndsTrustUntilANewSessionStarts) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
    ASSERT_EQ(portal->closeSessions(), 1U);
    // closeSessions() handled no events, so the keyboard learns of the end only here, when the
    // loop delivers the portal's signal.
    ASSERT_TRUE(waitFor([&] { return !keyboard.isTrusted(); }));
    EXPECT_EQ(keyboard.pressKey(Key::Escape), PressOutcome::CannotPress);

    keyboard.requestPermission();
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
    EXPECT_EQ(keyboard.pressKey(Key::Escape), PressOutcome::Sent);
    // Two notifies mean one press. The Escape tried between the sessions was refused and is not
    // sent afterwards.
    ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyKeyboardKeysym").size() == 2; }));
    const std::vector<Json> creates = portal->callsOf("CreateSession");
    ASSERT_EQ(creates.size(), 2U);
    const std::string secondToken = creates[1]["args"][0]["value"]["session_handle_token"]["value"];
    const Json notify = portal->callsOf("NotifyKeyboardKeysym").front();
    // The press must name the new session, not the one that was closed. The leading slash makes
    // the token match the whole last element of the path.
    EXPECT_TRUE(std::string(notify["args"][0]["value"]).ends_with("/" + secondToken));
    // A session ended by the desktop takes the trust away but is not counted as a failure, unlike
    // a portal that vanishes, which is reported as Lost.
    EXPECT_TRUE(failures.seen.empty());
}

// The portal's service ends (crashes) under an active session: that is seen at once, without a
// press, and a new session is asked for as soon as a portal owns the name again.
TEST_F(PortalKeyboardTest, APortalThatGoesIsSeenAtOnceAndTheSessionComesBackWithIt) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));

    // Ends the script, so the portal's name loses its owner on the bus. The keyboard has nothing
    // in flight, so it has to notice this without an error reply to one of its calls.
    portal.reset();
    ASSERT_TRUE(waitFor([&] { return !keyboard.isTrusted(); }));
    ASSERT_FALSE(failures.seen.empty());
    EXPECT_EQ(failures.seen.front(), PortalKeyboard::Failure::Lost);

    // A new process with an empty record. No requestPermission follows: the name coming back is
    // the trigger, and the two notifies counted below can only come from the new session.
    std::optional<FakePortal> back = FakePortal::start();
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); })) << "no new session by itself";
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);
    ASSERT_TRUE(waitFor([&] { return back->callsOf("NotifyKeyboardKeysym").size() == 2; }));
}

TEST_F(PortalKeyboardTest, NoPortalOnTheBusIsAnError) {
    PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
    // The failure arrives through the event loop, after the constructor has returned, so the test
    // waits for the handler instead of checking at once.
    ASSERT_TRUE(waitFor([&] { return !failures.seen.empty(); }));
    EXPECT_EQ(failures.seen.front(), PortalKeyboard::Failure::Error);
    EXPECT_FALSE(keyboard.isTrusted());
    // The probe gives none when nobody answers; its time limit keeps a caller from being held up
    // for longer by a silent bus.
    EXPECT_FALSE(
        probeRemoteDesktopPortal(QDBusConnection::sessionBus(), std::chrono::milliseconds(2000))
            .has_value());
}

TEST_F(PortalKeyboardTest, ProbeReadsTheVersionAndTheDeviceTypes) {
    struct Case {
        unsigned version;
        unsigned types;
        bool keyboard;
    };
    // The types are a set of bits: 1 keyboard, 2 pointer, 4 touchscreen. 7 has all three and 1 is
    // the keyboard alone, while 6 is pointer and touchscreen, so 6 & 1 is 0 and no keyboard is
    // offered.
    for (const Case c : {Case{1, 7, true}, Case{2, 1, true}, Case{1, 6, false}}) {
        SCOPED_TRACE(c.types);
        std::optional<FakePortal> portal = FakePortal::start(
            {"--version", std::to_string(c.version), "--device-types", std::to_string(c.types)});
        ASSERT_TRUE(portal.has_value());
        const auto info = probeRemoteDesktopPortal(QDBusConnection::sessionBus(),
                                                   std::chrono::milliseconds(5000));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->version, c.version);
        EXPECT_EQ(info->availableDeviceTypes, c.types);
        EXPECT_EQ(info->offersKeyboard(), c.keyboard);
    }
}

// Collects the texts meant for the activity line. The handler points back here, so tests declare
// this before the keyboard, which then is destroyed first.
struct Notices {
    std::function<void(const std::string&)> handler() {
        return [this](const std::string& notice) { seen.push_back(notice); };
    }
    // Looks for a part of a notice, so a test depends on the telling words and not on the whole
    // sentence.
    bool contain(const std::string& part) const {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& notice) {
            return notice.find(part) != std::string::npos;
        });
    }
    std::vector<std::string> seen;
};

struct Motion {
    int dx;
    int dy;
};

// The motion of every NotifyPointerMotion so far, summed.
std::pair<double, double> summedMotion(const FakePortal& portal) {
    // Arguments 2 and 3 are dx and dy, after the session and the options. The tests move by whole
    // pixels, which doubles add without rounding, so the sum can be compared with ==.
    std::pair<double, double> sum{0, 0};
    for (const Json& call : portal.callsOf("NotifyPointerMotion")) {
        sum.first += call["args"][2]["value"].get<double>();
        sum.second += call["args"][3]["value"].get<double>();
    }
    return sum;
}

TEST_F(PortalKeyboardTest, PointerMotionGoesOutAsDoublesOnTheSessionSummedWhileOneIsInFlight) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
    // The session is still being set up: motion is refused rather than kept, so this (1, 1) is
    // missing from the total below.
    EXPECT_FALSE(keyboard.canMovePointer());
    EXPECT_EQ(keyboard.movePointer(1, 1), PressOutcome::CannotPress);
    ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
    EXPECT_TRUE(keyboard.canMovePointer());

    // Back to back: the first goes out at once, the rest wait for its reply and go as one sum.
    const Motion moves[] = {{5, -3}, {12, 7}, {-4, 0}, {0, 9}, {100, -100}};
    // No event is handled inside this loop, so the reply to the first move cannot be seen before
    // the last one is made. (5, -3) goes out alone, and the other four become one motion of (108,
    // -84).
    for (const Motion m : moves) EXPECT_EQ(keyboard.movePointer(m.dx, m.dy), PressOutcome::Sent);
    const std::pair<double, double> total{113, -87};
    // Waits for the sum instead of a number of calls, so motion that is lost or sent twice fails
    // here and the check of the count below stays a separate one.
    ASSERT_TRUE(waitFor([&] { return summedMotion(*portal) == total; })) << portal->calls().dump(1);
    std::vector<Json> motions = portal->callsOf("NotifyPointerMotion");
    EXPECT_EQ(motions.size(), 2U) << "the moves after the first were not summed";
    const std::string session = portal->callsOf("SelectDevices").front()["args"][0]["value"];
    for (const Json& motion : motions) {
        EXPECT_EQ(types(motion), (std::vector<std::string>{"o", "a{sv}", "d", "d"}));
        EXPECT_EQ(motion["args"][0]["value"], session);
    }
    EXPECT_EQ(motions.front()["args"][2]["value"], 5.0);
    EXPECT_EQ(motions.front()["args"][3]["value"], -3.0);

    // Once the portal has taken them all, the next move goes out on its own, exactly.
    ASSERT_EQ(keyboard.movePointer(-7, 2), PressOutcome::Sent);
    // The third notify must carry (-7, 2) alone: a remainder of the earlier sum would show up in
    // it.
    ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyPointerMotion").size() == 3; }));
    motions = portal->callsOf("NotifyPointerMotion");
    EXPECT_EQ(motions.back()["args"][2]["value"], -7.0);
    EXPECT_EQ(motions.back()["args"][3]["value"], 2.0);
    // Keys and motion share the session.
    EXPECT_EQ(keyboard.pressKey(Key::RightArrow), PressOutcome::Sent);
    ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyKeyboardKeysym").size() == 2; }));

    // The desktop ends the session: no motion until a new one.
    ASSERT_EQ(portal->closeSessions(), 1U);
    // Losing the session has to stop both the promise and the act: canMovePointer() turns false
    // and movePointer() refuses.
    ASSERT_TRUE(waitFor([&] { return !keyboard.canMovePointer(); }));
    EXPECT_EQ(keyboard.movePointer(3, 3), PressOutcome::CannotPress);
}

TEST_F(PortalKeyboardTest, APointerNotOfferedOrNotGrantedLeavesTheKeysAndSaysWhy) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // The device bits that SelectDevices should carry: 3 is keyboard and pointer, 1 the
        // keyboard alone. Only what the portal offers is asked for, so the last case asks for 1.
        unsigned asked;
        bool moves;
        // A notice is due only when the pointer was asked for and then not granted. A portal that
        // does not offer one has refused nothing.
        bool refusalNotice;
    };
    const Case cases[] = {
        {"offered and granted", {}, 3, true, false},
        {"granted the keyboard only", {"--granted-devices", "1"}, 3, false, true},
        {"a portal with the keyboard only", {"--device-types", "1"}, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakePortal> portal = FakePortal::start(c.options);
        ASSERT_TRUE(portal.has_value());
        Notices notices;
        PortalKeyboard keyboard(QDBusConnection::sessionBus(), tokenPath(), failures.handler());
        // Set before the event loop runs again, so the notices that come with the portal's answers
        // reach it.
        keyboard.setNoticeHandler(notices.handler());
        ASSERT_TRUE(waitFor([&] { return keyboard.isTrusted(); }));
        const Json select = portal->callsOf("SelectDevices").front();
        EXPECT_EQ(option(select["args"][1], "types"), (std::pair<std::string, Json>{"u", c.asked}));
        EXPECT_EQ(keyboard.canMovePointer(), c.moves);
        EXPECT_EQ(keyboard.movePointer(4, 4),
                  c.moves ? PressOutcome::Sent : PressOutcome::CannotPress);
        EXPECT_EQ(keyboard.pressKey(Key::LetterB), PressOutcome::Sent);
        ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyKeyboardKeysym").size() == 2; }));
        if (c.moves) {
            ASSERT_TRUE(
                waitFor([&] { return portal->callsOf("NotifyPointerMotion").size() == 1; }));
        } else {
            // The move was tried before the key press and the press has arrived, so a motion sent
            // in spite of the refusal would be in the record by now.
            EXPECT_TRUE(portal->callsOf("NotifyPointerMotion").empty());
        }
        EXPECT_EQ(notices.contain("not the pointer"), c.refusalNotice)
            << ::testing::PrintToString(notices.seen);
        // Keys still work, so a missing pointer is a matter for a notice and not a failure.
        EXPECT_TRUE(failures.seen.empty());
    }
}

// A token kept from a keyboard-only session would restore that session without the pointer:
// it is left unused once, the activity line says why the dialog comes, and the token the new
// session brings is used from then on, whatever the desktop granted.
TEST_F(PortalKeyboardTest, AKeyboardOnlyRestoreTokenIsReplacedOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // Whether the old token is passed over. With a portal that has no pointer to offer, a new
        // dialog would gain nothing, so the old token is offered as it is.
        bool replaced;
    };
    const Case cases[] = {
        {"granted with the pointer", {}, true},
        {"granted the keyboard only", {"--granted-devices", "1"}, true},
        {"a portal with the keyboard only", {"--device-types", "1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(stateDir);
        // Opening a file for writing does not create its folders.
        std::filesystem::create_directories(std::filesystem::path(tokenPath()).parent_path());
        // As the keyboard-only versions wrote it: the token alone.
        std::ofstream(tokenPath()) << "keyboard-token\n";
        std::vector<std::string> options{"--version", "2", "--restore-token", "both-token"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::optional<FakePortal> portal = FakePortal::start(options);
        ASSERT_TRUE(portal.has_value());

        // The token expected in each run, empty for none offered. Run 0 meets the old file; in
        // every case the portal then hands out "both-token", which runs 1 and 2 offer. That holds
        // for the keyboard-only grant too, or the user would face the dialog at each start.
        const std::string expectedTokens[] = {c.replaced ? "" : "keyboard-token", "both-token",
                                              "both-token"};
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            Notices notices;
            auto keyboard = std::make_unique<PortalKeyboard>(QDBusConnection::sessionBus(),
                                                             tokenPath(), failures.handler());
            keyboard->setNoticeHandler(notices.handler());
            ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
            // One portal serves all three runs and keeps their calls, so the newest SelectDevices
            // is the one of this run.
            const Json select = portal->callsOf("SelectDevices").back();
            const auto offered = option(select["args"][1], "restore_token");
            if (expectedTokens[run].empty()) {
                EXPECT_FALSE(offered.has_value());
            } else {
                EXPECT_EQ(offered, (std::pair<std::string, Json>{"s", expectedTokens[run]}));
            }
            // The explanation belongs to the run that skips the old token. In the later runs
            // nothing is asked again, so the notice must not come back.
            EXPECT_EQ(notices.contain("asks again"), run == 0 && c.replaced)
                << ::testing::PrintToString(notices.seen);
            // Ends the run as quitting would, so the next keyboard has only the file to learn the
            // token from.
            keyboard.reset();
        }
        EXPECT_TRUE(failures.seen.empty());
    }
}

// The receiver's own selection in a Wayland session without uinput or a virtual-keyboard
// global, wired to the state record as the program does it.
class PortalReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With a writable uinput device the automatic choice would have another way to press keys,
        // and the tests of that choice would not reach the portal.
        if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable here";
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        // A display name without a compositor behind it, so no virtual-keyboard global can be
        // found.
        setenv("WAYLAND_DISPLAY", "lecternix-test-no-compositor", 1);
        // Keeps the receiver's token file out of the home folder of whoever runs the tests.
        setenv("XDG_STATE_HOME", (std::filesystem::path(::testing::TempDir()) / "state").c_str(),
               1);
    }

    // Builds the receiver from the real keyboard service and fakes for the window, timers,
    // executor and network. The keyboard has to exist first, because the services take a reference
    // to it. It stays with the fixture, while the returned delegate belongs to the test and so
    // goes first.
    std::shared_ptr<AppDelegate> launch(KeyboardSetting setting) {
        keyboard = createKeyboardService(setting, LECTERNIX_MODULE_BUILD_DIR);
        auto services =
            testing::fakeServices(executor, timers, *keyboard, toolkit, TimeOfDay{9, 30, 0});
        services.network = &network;
        services.preferredPort = 40100;
        auto delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    // The 1.5 s check, as the timer would run it.
    void checkAccess() { timers.tick(AppDelegate::kAccessCheckInterval); }

    testing::FakeLabel& banner() { return toolkit.window->accessLabel; }
    testing::FakeLabel& activity() { return toolkit.window->logLabel; }

    testing::ManualExecutor executor;
    testing::ManualTimerScheduler timers;
    testing::FakeNetworkStack network;
    testing::RecordingToolkit toolkit;
    std::unique_ptr<KeyboardService> keyboard;
};

TEST_F(PortalReceiverTest, GrantedSessionTurnsTheBannerGreenAndTapsBecomeKeysyms) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Auto);
    // No event has been handled since the launch, so the portal's answer cannot have arrived: the
    // receiver begins without access.
    EXPECT_EQ(banner().text(), kPlatformTexts.accessMissing);
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
    // The timers are fake and move only when told to, so the test decides when the receiver looks
    // at the keyboard again.
    checkAccess();
    EXPECT_EQ(banner().text(), kPlatformTexts.accessGranted);
    EXPECT_TRUE(toolkit.window->accessButton.isHidden());

    delegate->dispatchKeyCommand("next", "LAN Wi-Fi");
    delegate->dispatchKeyCommand("blackout", "LAN Wi-Fi");
    EXPECT_EQ(delegate->commandCount, 2);
    // Two commands at two notifies each.
    ASSERT_TRUE(waitFor([&] { return portal->callsOf("NotifyKeyboardKeysym").size() == 4; }));
    const std::vector<Json> notifies = portal->callsOf("NotifyKeyboardKeysym");
    // Entries 0 and 2 are the keys going down; 1 and 3 are their releases. 0xff53 is the X11
    // keysym of the right arrow for "next", and 0x62 is the letter b for "blackout".
    EXPECT_EQ(notifies[0]["args"][2]["value"], 0xff53);
    EXPECT_EQ(notifies[2]["args"][2]["value"], 0x62);

    // The desktop ends the session: the next check turns the banner orange; "Grant
    // Permission" asks for a new session, and the check after it turns the banner green.
    ASSERT_EQ(portal->closeSessions(), 1U);
    ASSERT_TRUE(waitFor([&] { return !keyboard->isTrusted(); }));
    checkAccess();
    EXPECT_EQ(banner().text(), kPlatformTexts.accessMissing);
    // The button was hidden while access was granted and has to return, as it is the user's way to
    // ask for a new session.
    EXPECT_FALSE(toolkit.window->accessButton.isHidden());
    delegate->promptAccessibility();
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
    checkAccess();
    EXPECT_EQ(banner().text(), kPlatformTexts.accessGranted);
    EXPECT_EQ(portal->callsOf("CreateSession").size(), 2U);
    // The delegate uses the keyboard by reference, so it goes first.
    delegate.reset();
    keyboard.reset();
    // One close for two sessions: the first was ended by the desktop, and the receiver must not
    // close it again. Only the second is the receiver's to close.
    EXPECT_EQ(portal->callsOf("Session.Close").size(), 1U);
}

TEST_F(PortalReceiverTest, APortalThatGoesTurnsTheBannerOrangeWithoutATapOrACheck) {
    std::optional<FakePortal> portal = FakePortal::start();
    ASSERT_TRUE(portal.has_value());
    // Names the portal outright, which the receiver then keeps instead of moving on to another
    // backend.
    auto delegate = launch(KeyboardSetting::Portal);
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
    checkAccess();
    ASSERT_EQ(banner().text(), kPlatformTexts.accessGranted);

    // Only the backend's own notice refreshes the banner here: no tap, no access check.
    portal.reset();
    ASSERT_TRUE(waitFor([&] { return banner().text() == kPlatformTexts.accessMissing; }));
    EXPECT_EQ(banner().color, LabelColor::Orange);
    EXPECT_NE(activity().text().find("portal"), std::string::npos) << activity().text();
}

TEST_F(PortalReceiverTest, RefusalKeepsThePortalAndTheBannerOrange) {
    std::optional<FakePortal> portal = FakePortal::start({"--start-response", "1"});
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Auto);
    // isTrusted() is false before and after a refusal, so the text of the activity line is what
    // tells that the answer has come.
    ASSERT_TRUE(
        waitFor([&] { return activity().text().find("did not allow") != std::string::npos; }));
    checkAccess();
    EXPECT_EQ(banner().text(), kPlatformTexts.accessMissing);
    EXPECT_EQ(banner().color, LabelColor::Orange);
    // The tool tip explains the orange banner with the backend's own words, which are to mention
    // the desktop's dialog.
    EXPECT_EQ(banner().toolTip, keyboard->limitation());
    EXPECT_NE(keyboard->limitation().find("dialog"), std::string::npos);

    // A tap without a session goes the refusal way and asks the desktop nothing: its dialog
    // would cover the show and take the focus. A request would first ask the portal its version
    // and go on once that answer is handled: a round trip to the portal (which answers in
    // order) and the events after it give it the time to get as far as CreateSession.
    delegate->dispatchKeyCommand("next", "LAN Wi-Fi");
    EXPECT_EQ(activity().text(), kPlatformTexts.refusal);
    // A refused tap does not count as a command.
    EXPECT_EQ(delegate->commandCount, 0);
    // Only the round trip matters here; the reply is not used.
    portal->calls();
    QCoreApplication::processEvents();
    // The one from the launch. Neither the refusal nor the tap has led to another.
    EXPECT_EQ(portal->callsOf("CreateSession").size(), 1U);
    EXPECT_EQ(toolkit.helpOpened, 0);
    // Grant Permission asks again.
    portal->setStartResponse(0);
    delegate->promptAccessibility();
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
    checkAccess();
    EXPECT_EQ(banner().text(), kPlatformTexts.accessGranted);
    EXPECT_EQ(portal->callsOf("CreateSession").size(), 2U);
}

TEST_F(PortalReceiverTest, PortalErrorFallsBackToTheNextBackendAndSaysSo) {
    // Answer 2 stands for a portal that fails, where the test above used 1 for a user who refuses.
    // Only the failure makes the automatic choice go on to another backend.
    std::optional<FakePortal> portal = FakePortal::start({"--start-response", "2"});
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Auto);
    ASSERT_TRUE(
        waitFor([&] { return activity().text().find("portal failed") != std::string::npos; }));
    // With a display (this test runs under Xvfb) the next backend is XTest for Xwayland.
    const bool display = std::getenv("DISPLAY") != nullptr;
    EXPECT_NE(activity().text().find(display ? "xtest" : "uinput"), std::string::npos)
        << activity().text();
    // Without a display the fallback is uinput, which SetUp has found not writable, so there is no
    // working backend whose trust could be checked.
    if (display) {
        EXPECT_TRUE(keyboard->isTrusted());
        EXPECT_NE(keyboard->limitation().find("Xwayland"), std::string::npos);
        EXPECT_EQ(banner().text(), kPlatformTexts.accessGranted);
        // The pointer follows the keys to the new backend: XTest for Xwayland, which offers
        // none, as its motion there moves no pointer the compositor shows.
        EXPECT_NE(keyboard->limitation().find("pointer"), std::string::npos);
        EXPECT_FALSE(keyboard->canMovePointer());
        EXPECT_EQ(keyboard->movePointer(5, -5), PressOutcome::CannotPress);
    }
    // The portal is left alone from now on: asking again goes to the new backend.
    delegate->promptAccessibility();
    EXPECT_EQ(portal->callsOf("CreateSession").size(), 1U);
}

TEST_F(PortalReceiverTest, ExplicitPortalSettingDoesNotFallBack) {
    std::optional<FakePortal> portal = FakePortal::start({"--start-response", "2"});
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Portal);
    ASSERT_TRUE(
        waitFor([&] { return activity().text().find("portal failed") != std::string::npos; }));
    EXPECT_FALSE(keyboard->isTrusted());
    // A throwaway portal keyboard supplies the expected text. Equal texts show that the portal is
    // still the backend in use and no other has taken its place.
    EXPECT_EQ(keyboard->limitation(),
              PortalKeyboard(QDBusConnection::sessionBus(), "", {}).limitation());
    // With the portal answering properly, asking again succeeds through the same backend: an
    // explicit setting survives a failure.
    portal->setStartResponse(0);
    delegate->promptAccessibility();
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
}

TEST_F(PortalReceiverTest, TheActivityLineSaysWhyTheDesktopAsksAgainForThePointer) {
    // A state folder of this process's own: the token file must not meet another run's.
    const std::filesystem::path state = std::filesystem::path(::testing::TempDir()) /
                                        ("portal-receiver-state-" + std::to_string(getpid()));
    // Replaces the folder from SetUp and has to come before launch(), where the keyboard service
    // is created and the place of its token is settled.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const std::filesystem::path token = state / "lecternix-receiver" / "portal-restore-token";
    std::filesystem::create_directories(token.parent_path());
    std::ofstream(token) << "keyboard-token\n";
    std::optional<FakePortal> portal =
        FakePortal::start({"--version", "2", "--restore-token", "both-token"});
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Portal);
    ASSERT_TRUE(waitFor([&] { return keyboard->isTrusted(); }));
    // The notice has to travel from the keyboard through the delegate to the label;
    // PortalKeyboardTest checks only that the keyboard gives it.
    EXPECT_NE(activity().text().find("asks again"), std::string::npos) << activity().text();
    EXPECT_FALSE(
        option(portal->callsOf("SelectDevices").front()["args"][1], "restore_token").has_value());
    // Both are gone before the folder is removed, so neither can write a token into it afterwards.
    delegate.reset();
    keyboard.reset();
    std::filesystem::remove_all(state);
}

TEST_F(PortalReceiverTest, PortalWithoutAKeyboardIsNotChosen) {
    // 2 is the pointer alone, which is of no use for pressing keys.
    std::optional<FakePortal> portal = FakePortal::start({"--device-types", "2"});
    ASSERT_TRUE(portal.has_value());
    auto delegate = launch(KeyboardSetting::Auto);
    // There is no event to wait for when nothing should happen, so the loop simply runs for a
    // while to let a wrong CreateSession show itself.
    QTest::qWait(200);
    EXPECT_TRUE(portal->callsOf("CreateSession").empty());
}

// Why the fake portal cannot run here, or empty when it can.
std::string fakePortalUnavailableReason() {
    // Tries the imports with the same interpreter that FakePortal starts. A missing interpreter
    // and a missing module both end with a status other than 0, and the output is thrown away
    // because only the status is used.
    const std::string check =
        std::string(LECTERNIX_SYSTEM_PYTHON3) +
        " -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib'"
        " >/dev/null 2>&1";
    if (std::system(check.c_str()) != 0) {
        return "python3 with the dbus and gi modules (python3-dbus, python3-gi) is missing";
    }
    return {};
}

// The window receiver ends on a logout's SIGTERM (or Ctrl+C's SIGINT) as on Quit: status 0, and
// its portal session closed, so the desktop does not keep a remote-control session open.
TEST(PortalWindowReceiver, StopSignalsCloseThePortalSessionAndExitZero) {
    // The built receiver program. A run without this variable fails rather than skips, so a wrong
    // test setup does not go unnoticed.
    const char* receiverPath = std::getenv("LECTERNIX_RECEIVER");
    ASSERT_NE(receiverPath, nullptr);
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test's Xvfb";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        std::optional<FakePortal> portal = FakePortal::start();
        ASSERT_TRUE(portal.has_value());
        // Gives the receiver runtime, config and state folders of its own, so it neither sees nor
        // changes those of the user. They are removed with this object at the end of each pass.
        QTemporaryDir session;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", session.path());
        env.insert("XDG_CONFIG_HOME", session.path() + "/config");
        env.insert("XDG_STATE_HOME", session.path() + "/state");
        const std::uint16_t port = testing::freeReceiverPort();
        ASSERT_NE(port, 0);
        QProcess receiver;
        receiver.setProcessEnvironment(env);
        receiver.start(receiverPath, {"--keyboard", "portal", "--port", QString::number(port)});
        ASSERT_TRUE(receiver.waitForStarted(5000));
        // Start being recorded proves that the receiver holds a session. A signal sent earlier
        // could end it before there was anything to close.
        ASSERT_TRUE(waitFor([&] { return !portal->callsOf("Start").empty(); }))
            << receiver.readAllStandardError().toStdString();
        // A plain kill, because the same line has to send either signal; QProcess has no call for
        // SIGINT.
        ASSERT_EQ(::kill(static_cast<pid_t>(receiver.processId()), signal), 0);
        ASSERT_TRUE(receiver.waitForFinished(10000));
        // Dying from an unhandled signal would be reported as CrashExit, so this shows that the
        // receiver ran its own way out.
        EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(receiver.exitCode(), 0);
        // Each signal gets a portal of its own, so the count is for this receiver alone. It is
        // read after the process has ended, when nothing more can come from it.
        EXPECT_EQ(portal->callsOf("Session.Close").size(), 1U);
    }
}

}  // namespace
}  // namespace lecternix

// The order matters: the check for Python comes before anything is started, then the bus, then its
// address in the environment, and only then Qt and the tests. If either requirement is missing,
// the program says why and returns the skip status without running a test.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const std::string reason = lecternix::fakePortalUnavailableReason(); !reason.empty()) {
        std::printf("SKIPPED: %s\n", reason.c_str());
        return lecternix::kSkipped;
    }
    // A private session bus for the whole program: QtDBus binds its session bus once.
    std::optional<lecternix::test_support::ChildProcess> bus =
        lecternix::test_support::ChildProcess::start({"dbus-daemon",
                                                      "--config-file=" LECTERNIX_PRIVATE_BUS_CONFIG,
                                                      "--nofork", "--print-address=1"});
    // --print-address=1 makes the daemon write its address to standard output, and that line also
    // tells that it is up. The daemon belongs to a local of main, so it serves all tests and
    // outlives the application object declared below.
    const std::optional<std::string> address =
        bus ? bus->readLine(lecternix::kStartTimeout) : std::nullopt;
    if (!address) {
        std::printf("SKIPPED: dbus-daemon (dbus-daemon package) could not start a session bus\n");
        return lecternix::kSkipped;
    }
    // Has to precede the first use of QDBusConnection::sessionBus(), which would otherwise join
    // the user's bus and its real portal. The scripts and receivers started by the tests inherit
    // the variable and so meet on the same bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    // Supplies the event loop that waitFor runs; Qt's D-Bus signals and asynchronous replies
    // depend on it.
    QCoreApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    return status;
}
