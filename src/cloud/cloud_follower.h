#pragma once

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
// Pure: no clock, no I/O. One instance per room; `reset` for a new room.
class CloudLogFollower {
public:
    // What one reply turns into.
    struct Step {
        std::vector<Command> commands;  // to press, in order
        // Each command's seq, parallel to `commands`, when they come from the log; empty when
        // they come from comparing states.
        std::vector<std::int64_t> seqs;
        // Commands the relay no longer kept (or never sent) between the base and the room's seq;
        // none of them is pressed.
        std::int64_t missed = 0;
        bool operator==(const Step&) const = default;
    };

    // The seq to send as "after" in the next log read; none while the room is on the plain poll.
    std::optional<std::int64_t> logReadAfter() const;
    bool followsLog() const { return base_.has_value(); }

    // A reply to a plain poll. While the room follows its log, nothing.
    Step takePoll(const CloudReadReply& reply);
    // A reply to a log read sent with "after" = `askedAfter`.
    Step takeLogRead(const CloudReadReply& reply, std::int64_t askedAfter);

    // The state last stored from a reply (seq none before the room's first usable reply).
    const StoredCloudState& stored() const { return stored_; }

    // Back to the plain poll with no baseline.
    void reset();

private:
    StoredCloudState stored_;
    std::optional<std::int64_t> base_;  // set while the room follows its log
};

}  // namespace lecternix
