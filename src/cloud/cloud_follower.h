#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/cloud_protocol.h"
#include "cloud/cloud_state.h"
#include "dispatch/command.h"

namespace lecternix {

// Follows one room's commands from the replies of its reads, and says which to press.
//
// A room starts on the plain poll: every reply is compared with the stored state
// (`deriveCloudStep`), as with a relay that keeps no log. The first poll reply whose "log" is above
// 0 moves the room to its log: from then on the receiver sends log reads after `logReadAfter()`,
// and each command of the log is pressed exactly once, in seq order, whatever lands between two
// reads. The base (the last seq acted on) moves only forward through commands, and jumps to the
// room's seq on an overflow (commands the log no longer keeps are missed, never replayed) or
// when the read was ahead of the room (a relay that started again). A reply to a read asked
// with another base than the current one is stale and changes nothing, so late, repeated and
// overtaken answers press nothing twice. A log-read reply without "log" (the relay no longer
// keeps one) puts the room back on the plain poll with that reply as its baseline.
//
// No command is pressed late. A logged command with "left" has a local deadline: the monotonic
// time its reply was received plus "left". One taken at or past it is not pressed (`Late`); one
// taken more than the dispatch bound after its reply came (the main thread was stalled) is not
// pressed either (`Busy`). Either way the base moves past it, so it is never pressed later.
// Commands without "left" (a relay that keeps no deadlines) are held only to the bound.
//
// Pure: no clock, no I/O; the caller passes the times. One instance per room; `reset` for a new
// room.
class CloudLogFollower {
public:
    // Why a logged command was not pressed.
    enum class Drop {
        Late,  // its deadline had passed when the receiver took it
        Busy,  // the receiver took it more than the dispatch bound after its reply came
    };
    struct Dropped {
        std::int64_t seq = 0;
        Drop why = Drop::Late;
        bool operator==(const Dropped&) const = default;
    };
    // When the reply of a log read came (on the HTTP client's thread) and when it is taken (on
    // the main thread), on one monotonic clock, and the longest time allowed between the two.
    struct Timing {
        std::chrono::steady_clock::time_point receivedAt;
        std::chrono::steady_clock::time_point takenAt;
        std::chrono::milliseconds dispatchBound{1000};
    };

    // What one reply turns into.
    struct Step {
        std::vector<Command> commands;  // to press, in order
        // Each command's seq, parallel to `commands`, when they come from the log; empty when
        // they come from comparing states.
        std::vector<std::int64_t> seqs;
        // Commands the relay no longer kept (or never sent) between the base and the room's seq;
        // none of them is pressed.
        std::int64_t missed = 0;
        // Logged commands not pressed, in seq order; their outcomes are reported too.
        std::vector<Dropped> dropped = {};
        bool operator==(const Step&) const = default;
    };

    // The seq to send as "after" in the next log read; none while the room is on the plain poll.
    std::optional<std::int64_t> logReadAfter() const;
    bool followsLog() const { return base_.has_value(); }

    // A reply to a plain poll. While the room follows its log, nothing.
    Step takePoll(const CloudReadReply& reply);
    // A reply to a log read sent with "after" = `askedAfter`, received and taken at `timing`.
    Step takeLogRead(const CloudReadReply& reply, std::int64_t askedAfter, const Timing& timing);
    // Follows the log of a room known to start afresh at `seq` (one opened again at a relay that
    // had lost it), so that its first commands are pressed rather than taken as the baseline.
    void followFrom(std::int64_t seq);

    // The state last stored from a reply (seq none before the room's first usable reply).
    const StoredCloudState& stored() const { return stored_; }

    // Back to the plain poll with no baseline.
    void reset();

private:
    StoredCloudState stored_;
    std::optional<std::int64_t> base_;  // set while the room follows its log
};

}  // namespace lecternix
