/*
 * Supplies a table of room histories with their expected results, so that the in-memory log and
 * the stores are held to the same numbers. A test takes a new room for each case, applies the taps
 * one by one, reads the log after the given seq, and compares the state, the actions and the
 * missed count; actionsOf reduces the slice it read to bare actions for that comparison.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "relay/room_rules.h"

namespace lecternix::relay::test {

// Actions in a row, as a phone's taps.
inline std::vector<RoomAction> taps(std::initializer_list<std::pair<RoomAction, int>> runs) {
    std::vector<RoomAction> actions;
    // Appends the action count times, so {{Blackout, 1}, {Esc, 2}} becomes Blackout, Esc, Esc.
    for (const auto& [action, count] : runs) actions.insert(actions.end(), count, action);
    return actions;
}

inline std::vector<RoomAction> actionsOf(const LogSlice& slice) {
    std::vector<RoomAction> actions;
    for (const LoggedCommand& command : slice.commands) actions.push_back(command.action);
    return actions;
}

// Taps on a new room, then a read of the commands after `after`: the state, the actions of
// seq after+1 .. S, and how many were missed. Held by RoomLog and by both stores.
struct RoomLogCase {
    const char* name;
    std::vector<RoomAction> taps;
    std::int64_t after;
    RoomState state;
    std::vector<RoomAction> commands;
    // Counted from after to the newest seq once after+1 is gone: 300 taps read after 43 give 257
    // and no commands, although 256 are still kept.
    std::int64_t missed;
};

inline std::vector<RoomLogCase> roomLogCases() {
    using enum RoomAction;
    // States read as seq, slide and blackout, from a start of 0, 1 and false: three Next and ten
    // Prev end at seq 13 and slide 1 + 3 - 10 = -6.
    return {
        {"next then blackout",
         taps({{Next, 1}, {Blackout, 1}}),
         0,
         {2, 2, true},
         {Next, Blackout},
         0},
        {"next then prev", taps({{Next, 1}, {Prev, 1}}), 0, {2, 1, false}, {Next, Prev}, 0},
        {"blackout twice", taps({{Blackout, 2}}), 0, {2, 1, false}, {Blackout, Blackout}, 0},
        {"exit keeps the slide and the blackout",
         taps({{Blackout, 1}, {Esc, 2}, {Next, 1}}),
         0,
         {4, 2, true},
         {Blackout, Esc, Esc, Next},
         0},
        {"burst of 10", taps({{Next, 10}}), 0, {10, 11, false}, taps({{Next, 10}}), 0},
        {"burst of 10 after 3 read",
         taps({{Next, 3}, {Prev, 10}}),
         3,
         {13, -6, false},
         taps({{Prev, 10}}),
         0},
        {"past 120", taps({{Next, 125}}), 120, {125, 126, false}, taps({{Next, 5}}), 0},
        {"below 1", taps({{Prev, 3}}), 0, {3, -2, false}, taps({{Prev, 3}}), 0},
        {"nothing new", taps({{Next, 2}}), 2, {2, 3, false}, {}, 0},
        {"ahead of the room", taps({{Next, 2}}), 9, {2, 3, false}, {}, 0},
        {"log full, oldest still kept",
         taps({{Prev, 1}, {Next, 255}}),
         0,
         {256, 255, false},
         taps({{Prev, 1}, {Next, 255}}),
         0},
        {"overflow by one", taps({{Prev, 1}, {Next, 256}}), 0, {257, 256, false}, {}, 257},
        {"overflow, first kept",
         taps({{Next, 300}}),
         44,
         {300, 301, false},
         taps({{Next, 256}}),
         0},
        {"overflow, just missed", taps({{Next, 300}}), 43, {300, 301, false}, {}, 257},
    };
}

}  // namespace lecternix::relay::test
