// Any bytes as a poll reply, compared with a stored state drawn from the first input bytes:
// parsing never throws or crashes, and the derived step keeps the comparison's rules: at most
// five slide steps all in one direction, or one "blackout", never "esc", and no command without
// a new "seq". Read as a log read after the stored seq, the follower presses only commands after
// its base, in rising seq order, and a second answer to the same read presses nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/cloud_follower.h"
#include "cloud/cloud_protocol.h"
#include "cloud/cloud_state.h"
#include "fuzz_check.h"

namespace {

// The stored state: a flags byte (bit 0 baseline present, bit 1 blackout) and two signed 64-bit
// words (seq, slide), taken from the front of the input when it is long enough.
constexpr std::size_t kStoredBytes = 1 + 2 * sizeof(std::int64_t);

lecternix::StoredCloudState storedFrom(const std::uint8_t* data) {
    lecternix::StoredCloudState stored;
    std::int64_t seq = 0;
    std::memcpy(&seq, data + 1, sizeof seq);
    std::memcpy(&stored.slide, data + 1 + sizeof seq, sizeof stored.slide);
    if ((data[0] & 1) != 0) stored.seq = seq;
    stored.blackout = (data[0] & 2) != 0;
    return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::Command;
    using lecternix::fuzz::require;
    const auto text = [](const std::uint8_t* bytes, std::size_t count) {
        return std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes), count));
    };
    // The whole input as a reply body, so seeds taken from real replies are exercised as such.
    const auto whole = lecternix::parseCloudStateReply(text(data, size));
    require(whole == lecternix::parseCloudStateReply(text(data, size)), "deterministic parse");
    if (size < kStoredBytes) return 0;

    const lecternix::StoredCloudState stored = storedFrom(data);
    const auto read =
        lecternix::parseCloudReadReply(text(data + kStoredBytes, size - kStoredBytes));
    const auto reply =
        lecternix::parseCloudStateReply(text(data + kStoredBytes, size - kStoredBytes));
    require(read.has_value() == reply.has_value(), "log fields never change what parses");
    if (!reply) return 0;
    require(read->state == *reply, "the same state either way");
    if (stored.seq && read->log > 0) {
        lecternix::CloudLogFollower follower;
        follower.takePoll({{*stored.seq, 0, false}, 1, {}, 0});
        const std::int64_t base = *stored.seq;
        // Taken the moment it came: every command still within its time.
        const lecternix::CloudLogFollower::Timing now{};
        const auto step = follower.takeLogRead(*read, base, now);
        require(step.seqs.size() == step.commands.size(), "one seq per logged command");
        std::int64_t last = base;
        for (const std::int64_t seq : step.seqs) {
            require(seq > last, "commands after the base, in rising order");
            last = seq;
        }
        require(step.missed >= 0, "missed never negative");
        const auto after = follower.logReadAfter();
        require(after.has_value(), "still following");
        if (*after != base) {
            require(follower.takeLogRead(*read, base, now).commands.empty(),
                    "an answer to a read with an older base presses nothing");
        }
    }
    const lecternix::CloudStep step = lecternix::deriveCloudStep(stored, *reply);

    if (!stored.seq) {
        require(step.commands.empty(), "the first reply only sets the baseline");
        require(step.stored.seq == reply->seq, "baseline takes the reply's seq");
        return 0;
    }
    if (*stored.seq == reply->seq) {
        require(step.commands.empty(), "same seq gives no command");
        require(step.stored == stored, "same seq keeps the stored state");
        return 0;
    }
    require(step.stored.seq == reply->seq && step.stored.slide == reply->slide &&
                step.stored.blackout == reply->blackout,
            "a new seq is stored whole");
    require(step.commands.size() <= lecternix::kMaxCloudSteps, "at most five commands");
    if (stored.blackout != reply->blackout) {
        require(step.commands.size() == 1 && step.commands[0] == Command::Blackout,
                "a changed flag is one blackout");
        return 0;
    }
    const Command direction = reply->slide > stored.slide ? Command::Next : Command::Prev;
    require(step.commands.empty() == (reply->slide == stored.slide), "steps only when slid");
    for (Command command : step.commands) {
        require(command == direction, "all steps go the way the slide moved");
    }
    return 0;
}
