#include "cloud/cloud_state.h"

#include <algorithm>

namespace lecternix {

namespace {

// |to - from| without overflow, capped at `kMaxCloudSteps`. Unsigned subtraction of the larger
// from the smaller value is exact for every pair of signed 64-bit values.
std::size_t cappedDistance(std::int64_t from, std::int64_t to) {
    const auto high = static_cast<std::uint64_t>(std::max(from, to));
    const auto low = static_cast<std::uint64_t>(std::min(from, to));
    const std::uint64_t distance = high - low;
    return static_cast<std::size_t>(std::min<std::uint64_t>(distance, kMaxCloudSteps));
}

}  // namespace

CloudStep deriveCloudStep(const StoredCloudState& stored, const CloudState& reply) {
    const StoredCloudState next{reply.seq, reply.slide, reply.blackout};
    if (!stored.seq) return {{}, next};
    if (*stored.seq == reply.seq) return {{}, stored};

    CloudStep step{{}, next};
    if (reply.blackout != stored.blackout) {
        step.commands.push_back(Command::Blackout);
    } else if (reply.slide != stored.slide) {
        const Command direction = reply.slide > stored.slide ? Command::Next : Command::Prev;
        step.commands.assign(cappedDistance(stored.slide, reply.slide), direction);
    }
    return step;
}

}  // namespace lecternix
