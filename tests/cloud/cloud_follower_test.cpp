#include "cloud/cloud_follower.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

using Step = CloudLogFollower::Step;
constexpr Command N = Command::Next;
constexpr Command P = Command::Prev;
constexpr Command B = Command::Blackout;
constexpr std::int64_t kMax = INT64_MAX;

// One reply handed to the follower: a plain poll's (`askedAfter` none) or a log read's.
struct Event {
    std::optional<std::int64_t> askedAfter;
    CloudReadReply reply;
    Step expected;
};

CloudReadReply plain(std::int64_t seq, std::int64_t slide = 0, bool blackout = false) {
    return {{seq, slide, blackout}, 0, {}, 0};
}

CloudReadReply logged(std::int64_t seq, std::vector<CloudLogCommand> commands = {},
                      std::int64_t missed = 0) {
    return {{seq, 0, false}, 256, std::move(commands), missed};
}

// The log's commands from seq `first` on, one per action.
std::vector<CloudLogCommand> run(std::int64_t first, const std::vector<Command>& actions) {
    std::vector<CloudLogCommand> commands;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        commands.push_back({first + static_cast<std::int64_t>(i), actions[i], {}, {}});
    }
    return commands;
}

std::vector<std::int64_t> seqs(std::int64_t first, std::size_t count) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(first + static_cast<std::int64_t>(i));
    return out;
}

Event poll(CloudReadReply reply, Step expected = {}) {
    return {std::nullopt, std::move(reply), std::move(expected)};
}
Event read(std::int64_t after, CloudReadReply reply, Step expected = {}) {
    return {after, std::move(reply), std::move(expected)};
}

TEST(CloudLogFollower, PressesEveryLoggedCommandOnceAndInOrder) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::optional<std::int64_t> afterAtEnd;
    };
    const std::vector<Command> ten(10, N);
    const Case cases[] = {
        {"first poll with a log is the base; nothing pressed", {poll(logged(7))}, 7},
        {"taps merged between reads: next then blackout",
         {poll(logged(0)), read(0, logged(2, run(1, {N, B})), {{N, B}, seqs(1, 2), 0})},
         2},
        {"next then prev, each pressed",
         {poll(logged(0)), read(0, logged(2, run(1, {N, P})), {{N, P}, seqs(1, 2), 0})},
         2},
        {"blackout twice, each pressed",
         {poll(logged(4)), read(4, logged(6, run(5, {B, B})), {{B, B}, seqs(5, 2), 0})},
         6},
        {"a burst of ten, none capped",
         {poll(logged(0)), read(0, logged(10, run(1, ten)), {ten, seqs(1, 10), 0})},
         10},
        {"reads one after another",
         {poll(logged(0)), read(0, logged(1, run(1, {N})), {{N}, {1}, 0}),
          read(1, logged(3, run(2, {P, N})), {{P, N}, seqs(2, 2), 0}), read(3, logged(3))},
         3},
        {"a held read that timed out changes nothing",
         {poll(logged(5)), read(5, logged(5)), read(5, logged(5))},
         5},
        {"the slide leaves 1..120: the log is pressed whatever the slide",
         {poll(logged(200)),
          read(200, {{202, 121, false}, 256, run(201, {N, N}), 0}, {{N, N}, seqs(201, 2), 0}),
          read(202, {{203, 0, false}, 256, run(203, {P}), 0}, {{P}, {203}, 0})},
         203},
        {"overflow: missed said, base taken up, nothing replayed",
         {poll(logged(3)), read(3, logged(400, {}, 397), {{}, {}, 397}),
          read(400, logged(401, run(401, {N})), {{N}, {401}, 0})},
         401},
        {"a gap inside the list counts as missed, the rest still pressed",
         {poll(logged(3)),
          read(3, logged(7, {{4, N, {}, {}}, {7, P, {}, {}}}), {{N, P}, {4, 7}, 2})},
         7},
        {"the room moved on but no command was named: taken up, not asked again",
         {poll(logged(3)), read(3, logged(9), {{}, {}, 6})},
         9},
        {"a read ahead of the room is re-based",
         {poll(logged(40)), read(40, logged(2)), read(2, logged(3, run(3, {N})), {{N}, {3}, 0})},
         3},
        {"an answer to a read asked with an older base is stale",
         {poll(logged(0)), read(0, logged(3, run(1, {N, N, N})), {{N, N, N}, seqs(1, 3), 0}),
          read(0, logged(3, run(1, {N, N, N}))), read(1, logged(2)),
          read(3, logged(4, run(4, {B})), {{B}, {4}, 0})},
         4},
        {"an overtaken answer with a smaller seq does not re-base",
         {poll(logged(10)), read(10, logged(12, run(11, {N, N})), {{N, N}, seqs(11, 2), 0}),
          read(10, logged(10))},
         12},
        {"commands repeated or out of order inside a reply press once",
         {poll(logged(0)),
          read(0, logged(3, {{1, N, "a", {}}, {1, N, "a", {}}, {3, B, {}, {}}, {2, P, {}, {}}}),
               {{N, B}, {1, 3}, 1})},
         3},
        {"an unknown action moves the base without a press",
         {poll(logged(0)),
          read(0, logged(2, {{1, std::nullopt, {}, {}}, {2, N, {}, {}}}), {{N}, {2}, 0})},
         2},
        {"plain polls are ignored once the log is followed",
         {poll(logged(1)), poll(plain(5, 3)), poll(logged(9))},
         1},
        {"polled taps before the relay shows a log are read from the log",
         {poll(plain(2, 1)), poll(plain(3, 2), {{N}, {}, 0}), poll(logged(5)),
          read(3, logged(5, run(4, {N, B})), {{N, B}, seqs(4, 2), 0})},
         5},
        {"a log read answered without a log goes back to polling",
         {poll(logged(1)), read(1, plain(3, 4)), poll(plain(4, 5), {{N}, {}, 0})},
         std::nullopt},
        {"seqs at the top of the range",
         {poll(logged(kMax - 2)),
          read(kMax - 2, logged(kMax, run(kMax - 1, {N, P})), {{N, P}, {kMax - 1, kMax}, 0})},
         kMax},
        {"overflow across the whole range saturates",
         {poll(logged(0)), read(0, {{kMax, 0, false}, 256, {}, kMax}, {{}, {}, kMax})},
         kMax},
        {"no log: states compared as the plain poll",
         {poll(plain(1, 4)), poll(plain(2, 6), {{N, N}, {}, 0}),
          poll(plain(3, 6, true), {{B}, {}, 0})},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudLogFollower follower;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            const Event& event = c.events[i];
            const Step step = event.askedAfter
                                  ? follower.takeLogRead(event.reply, *event.askedAfter, {})
                                  : follower.takePoll(event.reply);
            EXPECT_EQ(step.commands, event.expected.commands);
            EXPECT_EQ(step.seqs, event.expected.seqs);
            EXPECT_EQ(step.missed, event.expected.missed);
        }
        EXPECT_EQ(follower.logReadAfter(), c.afterAtEnd);
        EXPECT_EQ(follower.followsLog(), c.afterAtEnd.has_value());
    }
}

// A command is pressed only while its "left" lasts, counted from when its reply came, and only
// within the dispatch bound; the others are dropped for good and said with their cause.
TEST(CloudLogFollower, PressesNoCommandPastItsDeadlineOrTheDispatchBound) {
    using namespace std::chrono_literals;
    using Drop = CloudLogFollower::Drop;
    const auto received = std::chrono::steady_clock::time_point{} + 1h;
    // Commands 5, 6, 7 with the given "left" each (none: an older relay).
    const auto withLeft = [](std::vector<std::optional<std::int64_t>> left) {
        std::vector<CloudLogCommand> commands = run(5, {N, P, B});
        for (std::size_t i = 0; i < commands.size(); ++i) commands[i].leftMs = left[i];
        return logged(7, commands);
    };
    struct Case {
        const char* name;
        CloudReadReply reply;
        std::chrono::milliseconds waited;  // from the reply's receipt to its taking
        std::vector<Command> pressed;
        std::vector<CloudLogFollower::Dropped> dropped;
    };
    const Case cases[] = {
        {"all within their time", withLeft({3000, 2000, 10}), 5ms, {N, P, B}, {}},
        {"the oldest ran out on the way: only it is dropped",
         withLeft({0, 2400, 2999}),
         0ms,
         {P, B},
         {{5, Drop::Late}}},
        {"taken just before and at the deadline",
         withLeft({41, 40, 39}),
         40ms,
         {N},
         {{6, Drop::Late}, {7, Drop::Late}}},
        {"a deadline beyond any clock never overflows",
         withLeft({kMax, kMax, kMax}),
         900ms,
         {N, P, B},
         {}},
        {"an older relay's commands are pressed as before",
         withLeft({{}, {}, {}}),
         900ms,
         {N, P, B},
         {}},
        {"a stalled main thread: past the bound nothing is pressed",
         withLeft({5000, {}, 200}),
         1001ms,
         {},
         {{5, Drop::Busy}, {6, Drop::Busy}, {7, Drop::Late}}},
        {"exactly at the bound still pressed", withLeft({{}, {}, {}}), 1000ms, {N, P, B}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudLogFollower follower;
        follower.takePoll(logged(4));
        const Step step = follower.takeLogRead(c.reply, 4, {received, received + c.waited, 1000ms});
        EXPECT_EQ(step.commands, c.pressed);
        EXPECT_EQ(step.dropped, c.dropped);
        EXPECT_EQ(step.missed, 0);
        EXPECT_EQ(step.seqs.size(), step.commands.size());
        // Dropped or pressed, every command is behind the base: none comes again.
        EXPECT_EQ(follower.logReadAfter(), 7);
        EXPECT_EQ(follower.takeLogRead(c.reply, 7, {received, received, 1000ms}), Step{});
    }
}

// A room opened again at a relay that lost it starts afresh: its first commands are pressed.
TEST(CloudLogFollower, FollowingFromAFreshStartPressesTheFirstCommands) {
    CloudLogFollower follower;
    follower.takePoll(logged(30));
    follower.followFrom(0);
    EXPECT_EQ(follower.logReadAfter(), 0);
    const Step step = follower.takeLogRead(logged(2, run(1, {N, N})), 0, {});
    EXPECT_EQ(step.commands, (std::vector<Command>{N, N}));
    EXPECT_EQ(follower.logReadAfter(), 2);
}

TEST(CloudLogFollower, ResetForgetsTheLogAndTheBaseline) {
    CloudLogFollower follower;
    follower.takePoll(logged(4));
    follower.takeLogRead(logged(5, run(5, {N})), 4, {});
    follower.reset();
    EXPECT_FALSE(follower.followsLog());
    EXPECT_EQ(follower.stored().seq, std::nullopt);
    // The next room's first reply is its baseline again, whatever the last room's base was.
    EXPECT_EQ(follower.takePoll(plain(1, 0)), Step{});
    EXPECT_EQ(follower.takePoll(logged(9)), Step{});
    EXPECT_EQ(follower.logReadAfter(), 1);
}

}  // namespace
}  // namespace lecternix
