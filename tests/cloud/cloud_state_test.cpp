/*
 * Checks how two successive relay states become key commands. Given the stored state and a new
 * reply, deriveCloudStep returns the commands to carry out and the state to store, which the
 * caller must pass in next time. The table covers single steps; the second test chains calls to
 * show that the stored slide follows the relay even when commands were dropped.
 */
#include "cloud/cloud_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

// Uses parentheses for the vector, which ask for `count` copies of the command.
std::vector<Command> repeat(Command command, std::size_t count) {
    return std::vector<Command>(count, command);
}

// An unset stored seq marks the first reply, which sets the baseline and yields no command. After
// that any different seq counts as a change, a smaller one too. A blackout change takes precedence
// over slide movement, and movement gives at most five commands.
TEST(CloudStep, TurnsStateChangesIntoCommands) {
    struct Case {
        const char* name;
        StoredCloudState stored;
        CloudState reply;
        std::vector<Command> commands;
        StoredCloudState after;
    };
    constexpr std::int64_t kMax = INT64_MAX;
    constexpr std::int64_t kMin = INT64_MIN;
    // From slide 2 to 14 the difference is 12, so five Next come out and 14 is stored. The rows
    // with kMin and kMax have a difference that int64 cannot hold; plain subtraction would
    // overflow, yet the direction must still be right.
    const Case cases[] = {
        {"first reply only sets the baseline",
         {std::nullopt, 4, true},
         {9, 0, false},
         {},
         {9, 0, false}},
        {"seq unchanged: nothing, slide not stored",
         {5, 2, false},
         {5, 7, true},
         {},
         {5, 2, false}},
        {"slide +1", {5, 2, false}, {6, 3, false}, repeat(Command::Next, 1), {6, 3, false}},
        {"slide +3", {5, 2, false}, {6, 5, false}, repeat(Command::Next, 3), {6, 5, false}},
        {"slide +5", {5, 0, false}, {6, 5, false}, repeat(Command::Next, 5), {6, 5, false}},
        {"slide +12 capped at 5, new slide stored",
         {5, 2, false},
         {6, 14, false},
         repeat(Command::Next, 5),
         {6, 14, false}},
        {"slide -2", {5, 4, false}, {6, 2, false}, repeat(Command::Prev, 2), {6, 2, false}},
        {"slide missing (0) after 4",
         {5, 4, false},
         {6, 0, false},
         repeat(Command::Prev, 4),
         {6, 0, false}},
        {"smaller seq counts as a change",
         {9, 1, false},
         {3, 2, false},
         repeat(Command::Next, 1),
         {3, 2, false}},
        {"blackout on with slide +1: blackout only",
         {5, 2, false},
         {6, 3, true},
         {Command::Blackout},
         {6, 3, true}},
        {"blackout off", {5, 2, true}, {6, 2, false}, {Command::Blackout}, {6, 2, false}},
        {"nothing changed but seq", {5, 2, true}, {6, 2, true}, {}, {6, 2, true}},
        {"difference beyond int64 upwards",
         {5, kMin, false},
         {6, kMax, false},
         repeat(Command::Next, 5),
         {6, kMax, false}},
        {"difference beyond int64 downwards",
         {5, kMax, false},
         {6, kMin, false},
         repeat(Command::Prev, 5),
         {6, kMin, false}},
        {"seq extremes differ",
         {kMin, 0, false},
         {kMax, 1, false},
         repeat(Command::Next, 1),
         {kMax, 1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudStep step = deriveCloudStep(c.stored, c.reply);
        EXPECT_EQ(step.commands, c.commands);
        EXPECT_EQ(step.stored, c.after);
    }
}

// Going from slide 0 to 12 yields five commands and drops seven. Since 12 was stored, the move to
// 13 gives a single Next; had the stored slide advanced only by what was sent, it would give five
// again.
TEST(CloudStep, LostStepsAreNotCarriedOver) {
    StoredCloudState stored{1, 0, false};
    stored = deriveCloudStep(stored, {2, 12, false}).stored;
    const CloudStep next = deriveCloudStep(stored, {3, 13, false});
    EXPECT_EQ(next.commands, repeat(Command::Next, 1));
}

}  // namespace
}  // namespace lecternix
