#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cloud/cloud_protocol.h"
#include "dispatch/command.h"

namespace lecternix {

// The room state last acted on; `seq` is none until the first usable reply of a room.
struct StoredCloudState {
    std::optional<std::int64_t> seq;
    std::int64_t slide = 0;
    bool blackout = false;
    bool operator==(const StoredCloudState&) const = default;
};

// What one reply turns into: the commands to dispatch, in order, and the state to store after.
struct CloudStep {
    std::vector<Command> commands;
    StoredCloudState stored;
};

// At most this many "next" or "prev" commands come from one reply.
inline constexpr std::size_t kMaxCloudSteps = 5;

// Compares a reply with the stored state. No baseline: the reply becomes the baseline, no command.
// Same seq: nothing, the stored state stays. New seq: one "blackout" when the flag changed, else
// up to 5 "next" or "prev" for the slide difference (computed without overflow); the reply is
// stored in every new-seq case.
CloudStep deriveCloudStep(const StoredCloudState& stored, const CloudState& reply);

}  // namespace lecternix
