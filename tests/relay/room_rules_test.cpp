/*
 * Checks a room's rules without a store or a network: how an action changes the state, how RoomLog
 * keeps, answers and drops commands, and how PINs, keys and client addresses are formed and
 * recognised. RoomLog takes the time as an argument, so the tests of deadlines and marks move the
 * clock by adding to a start point and never sleep; {} is passed as the time where it does not
 * matter. Calls on one log build on each other, so the expected seq numbers depend on the order of
 * the statements. Inputs that share one check stand in a table, with SCOPED_TRACE naming the row
 * that failed.
 */
#include "relay/room_rules.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <variant>

#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "relay/client_address.h"
#include "relay/room_keys.h"
#include "room_log_cases.h"

namespace lecternix::relay {
namespace {

// Each row is one independent step from a state made by hand, which reaches values that would take
// far too many taps to get to. The slide has no lower or upper limit of its own, because
// applyRoomAction is not told how long the deck is.
TEST(RoomRules, ActionsMoveTheSlideFreelyAndAlwaysBumpSeq) {
    // The two ends of the slide's type, where one more step would be signed overflow, which is
    // undefined in C++. The slide has to stay put there while seq still rises, so a reader can
    // tell that a command came.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        RoomState before;
        RoomAction action;
        RoomState after;
    };
    const Case cases[] = {
        {{0, 1, false}, RoomAction::Next, {1, 2, false}},
        {{4, 2, false}, RoomAction::Prev, {5, 1, false}},
        {{5, 1, false}, RoomAction::Prev, {6, 0, false}},      // before the first slide
        {{7, 120, false}, RoomAction::Next, {8, 121, false}},  // past a deck of 120
        {{2, 9, false}, RoomAction::Blackout, {3, 9, true}},
        {{3, 9, true}, RoomAction::Blackout, {4, 9, false}},
        {{9, kHighest, false}, RoomAction::Next, {10, kHighest, false}},  // saturates
        {{9, kLowest, false}, RoomAction::Prev, {10, kLowest, false}},
        {{3, 9, true}, RoomAction::Esc, {4, 9, true}},  // changes neither slide nor blackout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slide " << c.before.slide);
        EXPECT_EQ(applyRoomAction(c.before, c.action), c.after);
    }
}

// Taps that land between two reads are each their own command: the reader after seq A gets
// them all, in order, or is told how many it missed when the log no longer holds A + 1.
TEST(RoomLog, EveryTapBetweenTwoReadsIsKeptInOrder) {
    for (const test::RoomLogCase& c : test::roomLogCases()) {
        SCOPED_TRACE(c.name);
        RoomLog log;
        // The empty id keeps equal taps apart: with a shared id, the second of two Next taps would
        // be answered as a repeat and not applied.
        for (RoomAction action : c.taps) log.apply(action, "", {});
        EXPECT_EQ(log.state(), c.state);
        const LogSlice slice = log.after(c.after, {});
        EXPECT_EQ(test::actionsOf(slice), c.commands);
        EXPECT_EQ(slice.missed, c.missed);
        for (std::size_t i = 0; i < slice.commands.size(); ++i) {
            // The slice carries no gap and starts right behind the reader: after 3 the first
            // command is seq 4, and after 44 it is seq 45. An assertion stops at the first wrong
            // seq, since the ones behind it would be wrong too.
            ASSERT_EQ(slice.commands[i].seq, c.after + 1 + static_cast<std::int64_t>(i));
        }
    }
}

TEST(RoomLog, ARepeatedIdIsAnsweredFromTheLogUntilItIsNoLongerKept) {
    RoomLog log;
    const RoomLog::Applied first = log.apply(RoomAction::Next, "tap-1", {});
    EXPECT_FALSE(first.repeated);
    // The first command of a new log has seq 1, and its outcome is empty until a receiver reports
    // one, which is different from a reported failure.
    EXPECT_EQ(first.command, (LoggedCommand{1, RoomAction::Next, "tap-1", std::nullopt}));
    // Reported before the retry, so that the retry can show that the outcome travels back with the
    // repeated command.
    ASSERT_TRUE(log.report(1, {true, ""}));

    // The retry, even with another action, applies nothing and names the first command.
    const RoomLog::Applied retry = log.apply(RoomAction::Blackout, "tap-1", {});
    EXPECT_TRUE(retry.repeated);
    EXPECT_EQ(retry.command,
              (LoggedCommand{1, RoomAction::Next, "tap-1", CommandOutcome{true, ""}}));
    // Still seq 1 and no blackout: had the retry's Blackout been applied, this would be seq 2 with
    // the screen dark.
    EXPECT_EQ(log.state(), (RoomState{1, 2, false}));

    // Commands without an id are never taken for one another.
    EXPECT_FALSE(log.apply(RoomAction::Next, "", {}).repeated);
    EXPECT_FALSE(log.apply(RoomAction::Next, "", {}).repeated);
    EXPECT_FALSE(log.apply(RoomAction::Next, "tap-2", {}).repeated);
    // Three applied since tap-1: the two without an id are 2 and 3, and tap-2 is 4. The counts
    // below start from this number.
    EXPECT_EQ(log.state().seq, 4);

    // Once 256 newer commands pushed it out, the id is new again: a stale retry applies.
    for (int i = 0; i < 255; ++i) log.apply(RoomAction::Prev, "other-" + std::to_string(i), {});
    EXPECT_TRUE(log.apply(RoomAction::Next, "tap-2", {}).repeated) << "seq 4 is still kept";
    // Seq 260 moves the kept range to 5 to 260. The repeat of tap-2 just before took no seq and
    // did not renew its place in the log.
    log.apply(RoomAction::Prev, "", {});
    EXPECT_EQ(log.command(4, {}), std::nullopt);
    const RoomLog::Applied stale = log.apply(RoomAction::Next, "tap-2", {});
    EXPECT_FALSE(stale.repeated);
    // The id is looked up among kept commands only, so the stale retry becomes a new command with
    // the next seq, 261.
    EXPECT_EQ(stale.command.seq, 261);
}

TEST(RoomLog, OutcomesAreKeptOncePerCommandInAnyOrder) {
    RoomLog log;
    for (int i = 0; i < 5; ++i) log.apply(RoomAction::Next, "", {});
    const CommandOutcome refused{false, "Grant keyboard access first"};
    struct Report {
        std::int64_t seq;
        CommandOutcome outcome;
        // What report returns: true only when this call stored the outcome, so a caller can tell a
        // change from a report that altered nothing.
        bool recorded;
    };
    // The rows run in order against one log of five commands. Seq 3 comes first and again third,
    // where its refusal must survive the later success; 0, 6 and -4 lie outside 1 to 5 and must be
    // turned down without touching a neighbour.
    const Report reports[] = {
        {3, refused, true},      {1, {true, ""}, true}, {3, {true, ""}, false},  // already known
        {0, {true, ""}, false},                                                  // no such command
        {6, {true, ""}, false},                                                  // not applied yet
        {-4, {true, ""}, false}, {5, {true, ""}, true},
    };
    for (const Report& report : reports) {
        SCOPED_TRACE(report.seq);
        EXPECT_EQ(log.report(report.seq, report.outcome), report.recorded);
    }
    const LogSlice slice = log.after(0, {});
    ASSERT_EQ(slice.commands.size(), 5U);
    EXPECT_EQ(slice.commands[0].outcome, (CommandOutcome{true, ""}));
    // Seq 2 and 4 were never reported, so they show that an outcome is not spread to the commands
    // around it.
    EXPECT_EQ(slice.commands[1].outcome, std::nullopt);
    EXPECT_EQ(slice.commands[2].outcome, refused);
    EXPECT_EQ(slice.commands[3].outcome, std::nullopt);
    EXPECT_EQ(slice.commands[4].outcome, (CommandOutcome{true, ""}));

    // A command pushed out of the log takes no outcome, and its slot's new command keeps its own.
    for (int i = 0; i < 256; ++i) log.apply(RoomAction::Prev, "", {});
    EXPECT_FALSE(log.report(2, {true, ""}));
    EXPECT_EQ(log.command(258, {})->outcome, std::nullopt);
    EXPECT_TRUE(log.report(258, refused));
    EXPECT_EQ(log.command(258, {})->outcome, refused);
}

// A receiver's first read marks the room until a time (never shortened by a shorter read); the
// end of a held read ends the mark early only when no later held read came, so a receiver that
// quits stops following at once while one that reads again goes on. The two kinds of receiver
// have marks of their own.
TEST(RoomLog, AMarkEndsWithItsLatestReadOnly) {
    using std::chrono::seconds;
    // A fixed point to count from; the checks below may ask about a later second before an earlier
    // one, because following answers for the time it is given.
    const RoomLog::Clock::time_point start{};
    RoomLog log;
    EXPECT_FALSE(log.following(Follower::Keyed, start)) << "a new room is not followed";
    // A held read gets a number back, which endHold needs later to tell whether this read is still
    // the latest of its kind.
    const std::uint64_t held = log.follow(Follower::Keyed, start + seconds(7), true);
    EXPECT_EQ(log.follow(Follower::Joined, start + seconds(2), false), 0U) << "not held";
    EXPECT_TRUE(log.following(Follower::Keyed, start + seconds(6)));
    // The end of a mark is exclusive: a mark until 2 s no longer holds at 2 s. It also shows that
    // the keyed mark, which runs to 7 s, does not count for the joined kind.
    EXPECT_FALSE(log.following(Follower::Joined, start + seconds(2)));

    // This is still the latest keyed read, so the mark is cut from 7 s to 1 s.
    log.endHold(Follower::Keyed, held, start + seconds(1));  // its connection closed at 1 s
    EXPECT_FALSE(log.following(Follower::Keyed, start + seconds(1)));

    const std::uint64_t again = log.follow(Follower::Keyed, start + seconds(9), true);
    // Asks for 3 s while the mark stands at 9 s: the mark stays at 9 s, yet this read becomes the
    // latest, and from here only its number can end the mark early.
    const std::uint64_t later = log.follow(Follower::Keyed, start + seconds(3), true);
    EXPECT_TRUE(log.following(Follower::Keyed, start + seconds(8)))
        << "a short read does not shorten a held one";
    log.endHold(Follower::Keyed, again, start + seconds(2));
    EXPECT_TRUE(log.following(Follower::Keyed, start + seconds(8)))
        << "a later read came: the earlier one's end changes nothing";
    // The number matches the latest read, so the end moves from 9 s down to 4 s, even though 9 s
    // was asked for by the earlier read.
    log.endHold(Follower::Keyed, later, start + seconds(4));  // answered at 2 s, plus the grace
    EXPECT_TRUE(log.following(Follower::Keyed, start + seconds(3)));
    EXPECT_FALSE(log.following(Follower::Keyed, start + seconds(4)));
}

// Each command's time left runs down on the store's clock from its deadline; one that no
// receiver acknowledged by its deadline and the acknowledgement's trip gets the late outcome,
// and an outcome already known (or an acknowledgement) keeps it from that.
TEST(RoomLog, CommandsNotTakenInTimeGetTheLateOutcome) {
    using std::chrono::milliseconds;
    const RoomLog::Clock::time_point start{};
    const CommandOutcome late{false, std::string(kLateReason)};
    // With 3000 ms for each command, the four applied at 0, 500, 1000 and 1500 ms are due at 3000,
    // 3500, 4000 and 4500 ms.
    RoomLog log(milliseconds(3000));
    EXPECT_EQ(log.apply(RoomAction::Next, "", start).command.left, milliseconds(3000));
    log.apply(RoomAction::Next, "", start + milliseconds(500));   // seq 2
    log.apply(RoomAction::Esc, "", start + milliseconds(1000));   // seq 3
    log.apply(RoomAction::Prev, "", start + milliseconds(1500));  // seq 4
    // At 3200 ms the first is 200 ms overdue and reads as 0, while the second has 3500 - 3200 =
    // 300 ms left and the fourth 4500 - 3200 = 1300 ms.
    const LogSlice slice = log.after(0, start + milliseconds(3200));
    ASSERT_EQ(slice.commands.size(), 4U);
    EXPECT_EQ(slice.commands[0].left, milliseconds(0)) << "never below 0";
    EXPECT_EQ(slice.commands[1].left, milliseconds(300));
    EXPECT_EQ(slice.commands[3].left, milliseconds(1300));

    ASSERT_TRUE(log.report(2, {true, ""}));
    // Seq 1 was due at 3000 ms, but the acknowledgement is given 1000 ms more to arrive, so at
    // 3999 ms it is not late yet.
    EXPECT_FALSE(log.settleLate(start + milliseconds(3999))) << "within the trip";
    log.acknowledge(1);  // a receiver read after seq 1 just in time
    EXPECT_FALSE(log.settleLate(start + milliseconds(4600))) << "1 acknowledged, 2 reported";
    // Seq 3 was due at 4000 ms and its extra second ends now. The result is true because an
    // outcome was set, which is what a caller needs to know to tell others of the change.
    EXPECT_TRUE(log.settleLate(start + milliseconds(5000)));
    // Seq 4 was due at 4500 ms and is late only from 5500 ms. Seq 3, settled a moment ago, is not
    // counted a second time.
    EXPECT_FALSE(log.settleLate(start + milliseconds(5400))) << "seq 4 still has time";
    const LogSlice after = log.after(0, start + milliseconds(5400));
    // An acknowledgement is not an outcome: seq 1 is spared the late one but stays open for the
    // receiver's report.
    EXPECT_EQ(after.commands[0].outcome, std::nullopt);
    EXPECT_EQ(after.commands[1].outcome, (CommandOutcome{true, ""}));
    EXPECT_EQ(after.commands[2].outcome, late);
    EXPECT_EQ(after.commands[3].outcome, std::nullopt);
    EXPECT_FALSE(log.report(3, {true, ""})) << "the late outcome is never overwritten";
    // The number is held to the newest seq, 4 here. Were 99 kept as it is, seq 5 would count as
    // acknowledged before it existed and could never become late.
    log.acknowledge(99);  // a read ahead of the room acknowledges what is there only
    log.apply(RoomAction::Next, "", start + milliseconds(6000));
    // Seq 5 was applied at 6000 ms, so it is due at 9000 ms and late from 10000 ms, the very time
    // asked about.
    EXPECT_TRUE(log.settleLate(start + milliseconds(10'000)));
    EXPECT_EQ(log.command(5, {})->outcome, late);
}

TEST(RoomRules, CommandIdsAndReasonsAreBoundedInCharactersAndInBytes) {
    const std::string e = "\xC3\xA9";              // one character in two bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // one in four
    const auto times = [](const std::string& text, int count) {
        std::string joined;
        for (int i = 0; i < count; ++i) joined += text;
        return joined;
    };
    // An id needs at least one byte and may have 64. The two-byte character fits 32 times (64
    // bytes) but not 33 (66), and the four-byte one fits 16 times but not 17 (68); 64 of those
    // would pass a limit on characters alone.
    const std::pair<std::string, bool> ids[] = {
        {"", false},
        {"a", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {times(e, 32), true},
        {times(e, 33), false},
        {times(smile, 16), true},
        {times(smile, 17), false},
        {times(smile, 64), false},
    };
    for (const auto& [id, good] : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(isCommandId(id), good);
    }
    // Text over a limit is shortened, not refused, and text that just fits comes back whole.
    EXPECT_EQ(cutToCharacters("abc", 2), "ab");
    EXPECT_EQ(cutToCharacters("abc", 3), "abc");
    EXPECT_EQ(cutToCharacters("a" + e + e, 2), "a" + e) << "never inside a character";
    EXPECT_EQ(cutToCharacters(std::string(300, 'r'), kMaxOutcomeReasonCharacters),
              std::string(200, 'r'));
    // Here the byte limit bites before the character limit: 200 characters of four bytes are 800
    // bytes, and only 50 of them, 200 bytes, remain.
    EXPECT_EQ(
        cutToCharacters(times(smile, 200), kMaxOutcomeReasonCharacters, kMaxOutcomeReasonBytes),
        times(smile, 50));
    // One byte and a four-byte character make five, one more than the four allowed, so the whole
    // character goes and three allowed bytes stay unused.
    EXPECT_EQ(cutToCharacters("a" + smile, 10, 4), "a") << "never inside a character";
}

// Whatever ids and reasons a room's clients send, its log keeps kMaxRoomLogTextBytes of them:
// the oldest commands go first, and the rest read as ever.
TEST(RoomLog, TheTextItKeepsIsBoundedInBytesAndTheOldestGoFirst) {
    const std::string smile = "\xF0\x9F\x98\x80";
    std::string longestId;
    for (int i = 0; i < 16; ++i) longestId += smile;
    RoomLog log;
    std::size_t kept = 0;
    for (int i = 0; i < 300; ++i) {
        // Cutting at 60 bytes keeps 15 whole characters, and the four digits from 1000 to 1299
        // fill the id up to 64 bytes while making it unique.
        const std::string id = longestId.substr(0, 60) + std::to_string(1000 + i);
        log.apply(RoomAction::Next, id, {});
        // Reported at once, while the command is the newest and surely kept. Each command then
        // holds 64 bytes of id and 200 of reason, 264 in all.
        log.report(log.state().seq, {false, std::string(kMaxOutcomeReasonBytes, 'r')});
    }
    std::size_t text = 0;
    // Walks back from the newest command to the oldest that is still kept, since how many remain
    // depends on their bytes and not on the count of 256.
    std::int64_t first = log.state().seq;
    while (first > 1 && log.command(first - 1, {})) --first;
    for (std::int64_t seq = first; seq <= log.state().seq; ++seq) {
        const std::optional<LoggedCommand> command = log.command(seq, {});
        ASSERT_TRUE(command);
        // The outcome can be read without a check because each command was reported right after it
        // was applied.
        text += command->id.size() + command->outcome->reason.size();
        ++kept;
    }
    EXPECT_LE(text, kMaxRoomLogTextBytes);
    // Together with the line before, this pins the drop to the least needed: if 264 bytes or more
    // were free, one more command would have fitted.
    EXPECT_GT(text, kMaxRoomLogTextBytes - 264) << "no more dropped than needed";
    EXPECT_LT(kept, 60U);
    // Reading after first - 1 asks for first itself, the oldest kept, so the slice is complete.
    // One seq earlier asks for a dropped command, and then everything from there on counts as
    // missed.
    const LogSlice slice = log.after(first - 1, {});
    EXPECT_EQ(slice.commands.size(), kept);
    EXPECT_EQ(slice.commands.back().id, longestId.substr(0, 60) + "1299");
    EXPECT_EQ(log.after(first - 2, {}).missed, log.state().seq - first + 2)
        << "older ones are missed";
    // Asked before the id ending in 1000, because that one is applied as a new command and changes
    // what the log holds.
    EXPECT_TRUE(log.apply(RoomAction::Prev, longestId.substr(0, 60) + "1299", {}).repeated);
    EXPECT_FALSE(log.apply(RoomAction::Prev, longestId.substr(0, 60) + "1000", {}).repeated)
        << "a dropped command's id no longer repeats";
}

TEST(RoomRules, ActionNamesRoundTrip) {
    for (RoomAction action :
         {RoomAction::Next, RoomAction::Prev, RoomAction::Blackout, RoomAction::Esc}) {
        // Guards against the two functions drifting apart: an action whose name is changed in only
        // one of them would no longer come back as itself.
        EXPECT_EQ(parseRoomAction(roomActionName(action)), action);
    }
}

TEST(RoomRules, ActionNamesAreExact) {
    EXPECT_EQ(parseRoomAction("next"), RoomAction::Next);
    EXPECT_EQ(parseRoomAction("prev"), RoomAction::Prev);
    EXPECT_EQ(parseRoomAction("blackout"), RoomAction::Blackout);
    EXPECT_EQ(parseRoomAction("esc"), RoomAction::Esc);
    // Names are matched whole and by case, so a capital, a trailing space or an empty text gives
    // no action.
    for (const char* text : {"Next", "Esc", "create", "keys", "", "next "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseRoomAction(text));
    }
}

TEST(RoomRules, DrawnPinsAreSixCharactersOfTheAlphabetAndVary) {
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 2000; ++i) {
        const std::optional<std::string> pin = drawRoomPin();
        ASSERT_TRUE(pin);
        ASSERT_TRUE(isRoomPin(*pin)) << *pin;
        seen.insert(*pin);
        characters.insert(pin->begin(), pin->end());
    }
    // The draws are random and may now and then repeat, so ten repeats in 2000 are tolerated; a
    // generator with few different results would fall far below that.
    EXPECT_GT(seen.size(), 1990U);
    // The PINs hold 12,000 characters together, so one that never turns up points to a biased draw
    // and not to chance.
    EXPECT_EQ(characters.size(), kRoomPinAlphabet.size());  // every character turns up
}

TEST(RoomRules, PinShape) {
    for (const char* good : {"AB12CD", "000000", "ZZZZZZ"}) EXPECT_TRUE(isRoomPin(good)) << good;
    // The last but one has six bytes but ends in one outside ASCII, so the length alone does not
    // make a PIN.
    for (const char* bad : {"ab12cd", "AB12C", "AB12CDE", "AB 2CD", "AB12C\xC3", ""}) {
        EXPECT_FALSE(isRoomPin(bad)) << bad;
    }
}

// A key is checked against its PIN and the secret alone: a relay with the same secret (after a
// restart) knows it, one with another secret does not, and no other PIN or altered key passes.
TEST(RoomKeys, KeysAre32Base64UrlCharactersThatOnlyTheirPinAndSecretVerify) {
    const RoomKeys keys(std::string(32, 's'));
    const std::optional<std::string> a = keys.draw("AB12CD");
    const std::optional<std::string> b = keys.draw("AB12CD");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kRoomKeyLength);
    // Two draws for one PIN differ, and both verify in the table below, so a key carries something
    // of its own besides what the PIN and the secret determine.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    std::string altered = *a;
    // Swaps in a character that surely differs from the old one and is still base64url, so the key
    // fails for its content and not for its form.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        const RoomKeys* keys;
        std::string pin;
        std::string key;
        bool verifies;
    };
    const RoomKeys restarted(std::string(32, 's'));
    const RoomKeys other(std::string(32, 't'));
    // Made without a secret, it draws one of its own, so it does not recognise keys of the others.
    const RoomKeys random;
    // The rows each change one thing about a key that works. The one with = at the end has the
    // full 32 characters, so it fails on the alphabet, not on the length. In the last row the same
    // secret did draw the key for that text, so the refusal comes from the shape of the PIN.
    const Case cases[] = {
        {"its own", &keys, "AB12CD", *a, true},
        {"another of the same PIN", &keys, "AB12CD", *b, true},
        {"the same secret after a restart", &restarted, "AB12CD", *a, true},
        {"another PIN", &keys, "AB12CE", *a, false},
        {"another secret", &other, "AB12CD", *a, false},
        {"a random secret", &random, "AB12CD", *a, false},
        {"one character altered", &keys, "AB12CD", altered, false},
        {"cut short", &keys, "AB12CD", a->substr(0, 31), false},
        {"not base64url", &keys, "AB12CD", std::string(31, 'A') + "=", false},
        {"a key of the old kind", &keys, "AB12CD", "AAAAAAAAAAAAAAAAAAAAAA", false},
        {"a PIN that is no PIN", &keys, "ab12cd", *keys.draw("ab12cd"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.keys->verifies(c.pin, c.key), c.verifies);
    }
}

TEST(RoomKeys, TheSecretFileIsMadeOnceAndKept) {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
    // characters.
    char folder[] = "/tmp/lecternix-keys-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/secret";
    // The file does not exist yet, so this load creates it. The result holds either the keys or a
    // text saying what went wrong.
    const auto first = loadRoomKeys(path);
    ASSERT_TRUE(std::holds_alternative<RoomKeys>(first)) << std::get<std::string>(first);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves only the permission bits: the owner may read and write the secret, and
    // nobody else may do either.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(info.st_size, static_cast<off_t>(RoomKeys::kSecretBytes));
    const std::string key = *std::get<RoomKeys>(first).draw("XY34ZW");
    const auto second = loadRoomKeys(path);
    ASSERT_TRUE(std::holds_alternative<RoomKeys>(second));
    // A key drawn before the second load verifies after it, which shows that the file was read and
    // not written anew; a new secret would end the keys of rooms still open.
    EXPECT_TRUE(std::get<RoomKeys>(second).verifies("XY34ZW", key)) << "the same secret";

    const std::string shortFile = std::string(folder) + "/short";
    FILE* file = std::fopen(shortFile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("too short", file);
    std::fclose(file);
    // Nine bytes are too few for a secret, so loading gives a message that names the 32 needed and
    // no keys.
    const auto tooShort = loadRoomKeys(shortFile);
    ASSERT_TRUE(std::holds_alternative<std::string>(tooShort));
    EXPECT_NE(std::get<std::string>(tooShort).find("needs 32"), std::string::npos);
    // The folders above the file are missing and loading does not create them, so this too ends in
    // a message.
    const auto nowhere = loadRoomKeys(std::string(folder) + "/no/such/folder/secret");
    EXPECT_TRUE(std::holds_alternative<std::string>(nowhere));
    std::filesystem::remove_all(folder);
}

TEST(RoomRules, Base64UrlMatchesTheStandardVectors) {
    // The encoding has no padding. The last pair reaches the two characters that differ from plain
    // base64: the bytes fb ff split into 62, 63 and 60, which are -, _ and 8.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encodeBase64Url(bytes), text);
        EXPECT_EQ(decodeBase64Url(text), bytes);
    }
    // A single character holds six bits, too few for a byte. Zh has a bit set beyond its one byte,
    // where only Zg is accepted, so that one value has one text. The others hold padding,
    // characters of plain base64 or a space.
    for (const char* bad : {"Z", "Zh", "Zm9=", "Zm+v", "Zm/v", "Zm9v Yg"}) {
        EXPECT_EQ(decodeBase64Url(bad), std::nullopt) << bad;
    }
}

TEST(RoomRules, KeyComparison) {
    EXPECT_TRUE(sameRoomKey("abc", "abc"));
    EXPECT_FALSE(sameRoomKey("abc", "abd"));
    // The right start is not enough: keys of different lengths are unequal, and so is an empty one
    // against a key.
    EXPECT_FALSE(sameRoomKey("abc", "abcd"));
    EXPECT_FALSE(sameRoomKey("", "a"));
}

TEST(ClientAddress, TheClientIsTheRightmostHopNotATrustedProxy) {
    // Loopback, one private IPv4 range and one IPv6 range stand for the proxies whose word about
    // the hop before them is believed.
    const std::vector<AddressRange> trusted = {*AddressRange::parse("127.0.0.1/32"),
                                               *AddressRange::parse("10.0.0.0/8"),
                                               *AddressRange::parse("fd00::/8")};
    struct Case {
        const char* name;
        const char* peer;
        std::optional<std::string_view> forwarded;  // every field joined, as the server does
        const char* client;
    };
    const Case cases[] = {
        {"untrusted peer: the chain is ignored", "203.0.113.5", "198.51.100.1", "203.0.113.5"},
        {"proxy without a chain", "127.0.0.1", std::nullopt, "127.0.0.1"},
        {"one proxy", "127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"a field the client wrote, then the proxy's", "127.0.0.1", "6.6.6.6, 198.51.100.1",
         "198.51.100.1"},
        {"two proxies", "127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"},
        {"an untrusted hop between trusted ones", "127.0.0.1",
         "6.6.6.6, 10.0.0.2, 198.51.100.9, 10.1.1.1", "198.51.100.9"},
        {"IPv4 with a port", "127.0.0.1", "6.6.6.6, 198.51.100.1:5678", "198.51.100.1"},
        {"a trusted hop with a port", "127.0.0.1", "198.51.100.1, 10.9.9.9:3333", "198.51.100.1"},
        {"bracketed IPv6 with a port", "127.0.0.1", "[2001:db8::7]:443", "2001:db8::/64"},
        {"bracketed IPv6", "127.0.0.1", "[2001:db8:0:3::7]", "2001:db8:0:3::/64"},
        {"bare IPv6 counts by its /64", "127.0.0.1", "2001:db8:1:2:aaaa:bbbb:cccc:dddd",
         "2001:db8:1:2::/64"},
        {"trusted IPv6 hop with a port", "127.0.0.1", "198.51.100.3, [fd00::5]:80", "198.51.100.3"},
        {"tabs and spaces", "127.0.0.1", " 6.6.6.6 ,\t198.51.100.4\t", "198.51.100.4"},
        {"unknown hop", "127.0.0.1", "unknown", "127.0.0.1"},
        {"garbage stops at the last trusted hop", "127.0.0.1", "198.51.100.1, garbage, 10.0.0.7",
         "10.0.0.7"},
        {"port out of range", "127.0.0.1", "198.51.100.1:99999", "127.0.0.1"},
        {"empty port", "127.0.0.1", "198.51.100.1:", "127.0.0.1"},
        {"brackets around IPv4", "127.0.0.1", "[198.51.100.1]:80", "127.0.0.1"},
        {"IPv6 with an unbracketed port is one address", "127.0.0.1", "2001:db8::7:443",
         "2001:db8::/64"},
        {"IPv6 proxy", "fd00::1", "2001:db8::7", "2001:db8::/64"},
        {"IPv4-mapped proxy", "::ffff:10.0.0.9", "198.51.100.2", "198.51.100.2"},
        {"untrusted IPv6 peer counts by its /64", "2001:db8:5:6::9", std::nullopt,
         "2001:db8:5:6::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clientAddressOf(c.peer, c.forwarded, trusted), c.client);
    }
    // With no trusted ranges even a loopback peer is taken as the client itself and its chain is
    // not read.
    EXPECT_EQ(clientAddressOf("127.0.0.1", "198.51.100.1", {}), "127.0.0.1");
}

TEST(ClientAddress, LimitKeysJoinAnIPv6SubscribersAddresses) {
    // An IPv6 subscriber usually has a whole /64 to choose from, so the addresses in it share one
    // key; bb and bc in the fourth group are different networks and keep apart. An IPv4 address
    // gets the same key in its mapped form, and text that is no address is its own key.
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:aa:bb::1", "2001:db8:aa:bb::/64"},
        {"2001:db8:aa:bb:ffff:ffff:ffff:ffff", "2001:db8:aa:bb::/64"},
        {"2001:db8:aa:bc::1", "2001:db8:aa:bc::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(limitKeyOf(address), key);
    }
}

TEST(ClientAddress, RangesParseAndMatch) {
    EXPECT_TRUE(AddressRange::parse("192.168.0.0/16")->contains("192.168.44.1"));
    EXPECT_FALSE(AddressRange::parse("192.168.0.0/16")->contains("192.169.0.1"));
    EXPECT_TRUE(AddressRange::parse("0.0.0.0/0")->contains("8.8.8.8"));
    // A range covers only its own address family, so even the widest IPv4 range holds no IPv6
    // address.
    EXPECT_FALSE(AddressRange::parse("0.0.0.0/0")->contains("::1"));
    // Without a prefix length the range is that single address.
    EXPECT_TRUE(AddressRange::parse("::1")->contains("::1"));
    EXPECT_FALSE(AddressRange::parse("::1")->contains("::2"));
    // Prefix lengths end at 32 for IPv4 and 128 for IPv6, an address must be complete, and host
    // names are not looked up.
    for (const char* bad :
         {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "host.example"}) {
        EXPECT_FALSE(AddressRange::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace lecternix::relay
