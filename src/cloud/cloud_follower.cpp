#include "cloud/cloud_follower.h"

#include <limits>

namespace lecternix {

namespace {

// `to` - `from` for `to` > `from`, saturated at the int64 maximum.
std::int64_t distance(std::int64_t from, std::int64_t to) {
    const std::uint64_t gap = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(gap > kMax ? kMax : gap);
}

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

StoredCloudState storedOf(const CloudState& state) {
    return {state.seq, state.slide, state.blackout};
}

}  // namespace

std::optional<std::int64_t> CloudLogFollower::logReadAfter() const { return base_; }

void CloudLogFollower::reset() {
    stored_ = {};
    base_.reset();
}

CloudLogFollower::Step CloudLogFollower::takePoll(const CloudReadReply& reply) {
    if (base_) return {};
    if (reply.log > 0) {
        // Commands since the last polled state are read from the log, so none is lost at the
        // switch; a room's first reply is its baseline.
        base_ = stored_.seq.value_or(reply.state.seq);
        stored_ = storedOf(reply.state);
        return {};
    }
    CloudStep step = deriveCloudStep(stored_, reply.state);
    stored_ = step.stored;
    return {std::move(step.commands), {}, 0};
}

void CloudLogFollower::followFrom(std::int64_t seq) {
    stored_ = {};
    base_ = seq;
}

CloudLogFollower::Step CloudLogFollower::takeLogRead(const CloudReadReply& reply,
                                                     std::int64_t askedAfter,
                                                     const Timing& timing) {
    if (!base_ || askedAfter != *base_) return {};
    stored_ = storedOf(reply.state);
    if (reply.log <= 0) {
        base_.reset();
        return {};
    }
    const std::int64_t seq = reply.state.seq;
    if (seq < *base_) {
        base_ = seq;
        return {};
    }
    Step step;
    if (reply.missed > 0) {
        step.missed = distance(*base_, seq);
        base_ = seq;
        return step;
    }
    const std::int64_t before = *base_;
    const auto waited = timing.takenAt - timing.receivedAt;
    const bool pastBound = waited > timing.dispatchBound;
    // In whole milliseconds, rounded up, so that no "left" (up to the int64 maximum) overflows.
    const std::int64_t waitedMs = std::chrono::ceil<std::chrono::milliseconds>(waited).count();
    for (const CloudLogCommand& logged : reply.commands) {
        if (logged.seq <= *base_) continue;
        // A gap in the list: the commands in it are missed, the ones after it still pressed.
        step.missed = saturatedSum(step.missed, distance(*base_, logged.seq) - 1);
        base_ = logged.seq;
        if (!logged.command) continue;
        if (logged.leftMs && waitedMs >= *logged.leftMs) {
            step.dropped.push_back({logged.seq, Drop::Late});
            continue;
        }
        if (pastBound) {
            step.dropped.push_back({logged.seq, Drop::Busy});
            continue;
        }
        step.commands.push_back(*logged.command);
        step.seqs.push_back(logged.seq);
    }
    if (*base_ == before && seq > before) {
        // The room moved on but the reply names nothing after the base: take its seq up rather
        // than ask for the same commands again and again.
        step.missed = distance(*base_, seq);
        base_ = seq;
    }
    return step;
}

}  // namespace lecternix
