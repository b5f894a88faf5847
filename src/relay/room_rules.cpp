/*
 * Holds the rules of a room: its actions and state, the log of its recent commands, and the making
 * and checking of PINs, ids and key text. RoomLog numbers commands by the state's seq and keeps
 * them in a ring, where apply() adds one, after() hands them to a reader, and report() or
 * settleLate() gives each its outcome. oldest_ and state_.seq bound what is kept, and textBytes_
 * counts the text of those slots, so code that changes a slot's text must keep that count right.
 * The remaining functions hold no state.
 */
#include "relay/room_rules.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cerrno>
#include <cstddef>
#include <limits>

#include "text/text_checks.h"

namespace lecternix::relay {

namespace {

// Bytes of the form 10xxxxxx continue a character: "é" is C3 A9, and only A9 matches.
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Retries after signals.
bool fillRandomBytes(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may give fewer bytes than asked for, so each round asks for what is still
        // lacking.
        const ssize_t got = getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<RoomAction> parseRoomAction(std::string_view text) {
    if (text == "next") return RoomAction::Next;
    if (text == "prev") return RoomAction::Prev;
    if (text == "blackout") return RoomAction::Blackout;
    if (text == "esc") return RoomAction::Esc;
    return std::nullopt;
}

std::string_view roomActionName(RoomAction action) {
    switch (action) {
        case RoomAction::Next:
            return "next";
        case RoomAction::Prev:
            return "prev";
        case RoomAction::Esc:
            return "esc";
        case RoomAction::Blackout:
            break;
    }
    // Blackout leaves the switch to end here, so that every path returns a name.
    return "blackout";
}

// The slide number stops at the ends of its type, because signed overflow is undefined. seq rises
// for every action, even Esc or a slide that could not move, since RoomLog finds each command by
// its own seq.
RoomState applyRoomAction(RoomState state, RoomAction action) {
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    switch (action) {
        case RoomAction::Next:
            if (state.slide < kHighest) ++state.slide;
            break;
        case RoomAction::Prev:
            if (state.slide > kLowest) --state.slide;
            break;
        case RoomAction::Blackout:
            state.blackout = !state.blackout;
            break;
        case RoomAction::Esc:
            break;
    }
    ++state.seq;
    return state;
}

// Counts the bytes that start a character, so "é" is one character but two bytes, and both limits
// apply. Empty text, or continuation bytes alone, count as none and are refused.
bool isCommandId(std::string_view text) {
    std::size_t characters = 0;
    for (char c : text) {
        if (!isUtf8Continuation(c)) ++characters;
    }
    return characters >= 1 && characters <= kMaxCommandIdCharacters &&
           text.size() <= kMaxCommandIdBytes;
}

std::string cutToCharacters(std::string_view text, std::size_t characters, std::size_t bytes) {
    std::size_t seen = 0;
    std::size_t end = 0;  // the end of the last whole code point taken
    // Runs one step past the last byte so that the end of the text counts as a boundary too. "aé"
    // cut to 2 bytes gives "a": the boundary after "é" is at 3, beyond the limit, and the one at 1
    // stands.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isUtf8Continuation(text[i])) continue;
        if (i > bytes) break;
        end = i;
        if (i == text.size() || seen == characters) break;
        ++seen;
    }
    return std::string(text.substr(0, end));
}

RoomLog::Applied RoomLog::apply(RoomAction action, std::string_view id, Clock::time_point now) {
    // An id still in the log means the command was sent again: its entry is returned with true and
    // the state stays as it is, so nothing is pressed twice. An empty id is not looked up.
    if (!id.empty()) {
        for (std::int64_t seq = oldest_; seq <= state_.seq; ++seq) {
            const Slot& slot = ring_[*indexOf(seq)];
            if (std::string_view(slot.text).substr(0, slot.idBytes) == id) {
                return {commandAt(seq, slot, now), true};
            }
        }
    }
    state_ = applyRoomAction(state_, action);
    // The ring grows one slot per command until it is full. After that the new seq falls on the
    // slot of the command kRoomLogCommands before it, which must be dropped first if still kept,
    // or textBytes_ would go on counting its text.
    if (static_cast<std::int64_t>(ring_.size()) < kRoomLogCommands) {
        ring_.emplace_back();
    } else if (kept() > kRoomLogCommands) {
        dropOldest();  // its slot is the new command's
    }
    Slot& slot = ring_[*indexOf(state_.seq)];
    slot.text.assign(id);
    slot.text.shrink_to_fit();
    slot.deadline = now + deadline_;
    // The slot's one string holds the id and later the reason behind it; idBytes is where they
    // part.
    slot.idBytes = static_cast<std::uint8_t>(std::min(id.size(), kMaxCommandIdBytes));
    slot.action = action;
    // 0 is no outcome yet, 1 pressed, 2 not pressed.
    slot.outcome = 0;
    textBytes_ += slot.text.size();
    trimBefore(state_.seq);
    return {commandAt(state_.seq, slot, now), false};
}

LogSlice RoomLog::after(std::int64_t after, Clock::time_point now) const {
    LogSlice slice;
    if (after >= state_.seq) return slice;
    // With part of the range gone no commands are given, only how many were missed: at seq 100
    // with oldest_ 37, `after` 35 gives missed 65, while 36 gives commands 37 to 100.
    if (after + 1 < oldest_) {
        slice.missed = state_.seq - after;
        return slice;
    }
    for (std::int64_t seq = after + 1; seq <= state_.seq; ++seq) {
        slice.commands.push_back(*command(seq, now));
    }
    return slice;
}

bool RoomLog::report(std::int64_t seq, CommandOutcome outcome) {
    const std::optional<std::size_t> index = indexOf(seq);
    // The first outcome stands; a second report, or one for a command no longer kept, returns
    // false.
    if (!index || ring_[*index].outcome != 0) return false;
    ring_[*index].outcome = outcome.pressed ? 1 : 2;
    if (!outcome.pressed && !outcome.reason.empty()) {
        // The reason fits beside what newer commands keep, older ones going first.
        textBytes_ += outcome.reason.size();
        trimBefore(seq);
        // The space left once this reason is taken out of the count again. Were the ceiling 1000
        // with 990 bytes kept, a 30-byte reason would be cut to at most 10 and the count corrected
        // by what was cut off.
        const std::size_t room = kMaxRoomLogTextBytes -
                                 std::min(kMaxRoomLogTextBytes, textBytes_ - outcome.reason.size());
        const std::string reason =
            cutToCharacters(outcome.reason, kMaxOutcomeReasonCharacters, room);
        textBytes_ -= outcome.reason.size() - reason.size();
        appendReason(ring_[*index], reason);
    }
    return true;
}

std::optional<LoggedCommand> RoomLog::command(std::int64_t seq, Clock::time_point now) const {
    const std::optional<std::size_t> index = indexOf(seq);
    if (!index) return std::nullopt;
    return commandAt(seq, ring_[*index], now);
}

void RoomLog::acknowledge(std::int64_t after) {
    // Only moves forward, and never past the newest command, so a number too high cannot settle
    // commands still to come.
    settled_ = std::max(settled_, std::min(after, state_.seq));
}

bool RoomLog::settleLate(Clock::time_point now) {
    // Deadlines grow with seq, so the walk stops at the first command still within its time.
    bool changed = false;
    // Dropped commands have no slot to mark, so the walk starts at the oldest one kept.
    settled_ = std::max(settled_, oldest_ - 1);
    while (settled_ < state_.seq) {
        Slot& slot = ring_[*indexOf(settled_ + 1)];
        if (slot.deadline + kAcknowledgementTrip > now) break;
        // Commands already reported keep their outcome. Trimming waits until the walk is over, as
        // dropping slots during it could leave the next seq without an index.
        if (slot.outcome == 0) {
            slot.outcome = 2;
            appendReason(slot, kLateReason);
            textBytes_ += kLateReason.size();
            changed = true;
        }
        ++settled_;
    }
    // The late reasons count towards the kept text, never cut: past its ceiling the oldest
    // commands go, as in the Redis store's script.
    if (changed) trimBefore(state_.seq);
    return changed;
}

// Extends the follower's time but does not shorten it. A held read gets a new number from 1 up,
// which endHold() needs; any other gets 0.
std::uint64_t RoomLog::follow(Follower follower, Clock::time_point until, bool held) {
    Mark& mark = marks_[static_cast<std::size_t>(follower)];
    mark.until = std::max(mark.until, until);
    return held ? ++mark.reads : 0;
}

void RoomLog::endHold(Follower follower, std::uint64_t read, Clock::time_point until) {
    Mark& mark = marks_[static_cast<std::size_t>(follower)];
    // Only the latest held read may set the time, even to an earlier one: once read 5 has begun,
    // the end of read 4 changes nothing.
    if (mark.reads == read) mark.until = until;
}

LoggedCommand RoomLog::commandAt(std::int64_t seq, const Slot& slot, Clock::time_point now) const {
    LoggedCommand command{seq, slot.action, slot.text.substr(0, slot.idBytes), std::nullopt, {}};
    if (slot.outcome != 0) {
        command.outcome = CommandOutcome{slot.outcome == 1, slot.text.substr(slot.idBytes)};
    }
    // Rounded down, so no more time is promised than is left: 2999.6 ms gives 2999, and a deadline
    // gone by gives 0.
    command.left = std::max(std::chrono::milliseconds(0),
                            std::chrono::floor<std::chrono::milliseconds>(slot.deadline - now));
    return command;
}

// Reserves the joined size at once, so the string does not grow in larger steps. textBytes_ is
// left to the caller.
void RoomLog::appendReason(Slot& slot, std::string_view reason) {
    std::string joined;
    joined.reserve(slot.text.size() + reason.size());
    joined.append(slot.text).append(reason);
    slot.text = std::move(joined);
}

void RoomLog::dropOldest() {
    Slot& slot = ring_[static_cast<std::size_t>((oldest_ - 1) % kRoomLogCommands)];
    textBytes_ -= slot.text.size();
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(slot.text);
    ++oldest_;
}

// Drops from the oldest on but spares `seq` and newer ones, so the text may stay over its ceiling
// when those alone exceed it.
void RoomLog::trimBefore(std::int64_t seq) {
    while (textBytes_ > kMaxRoomLogTextBytes && oldest_ < seq) dropOldest();
}

// seq counts from 1, hence the minus 1: in a ring of 64, seq 1 and 65 would share index 0. The
// bounds check tells them apart.
std::optional<std::size_t> RoomLog::indexOf(std::int64_t seq) const {
    if (seq > state_.seq || seq < oldest_) return std::nullopt;
    return static_cast<std::size_t>((seq - 1) % kRoomLogCommands);
}

bool isRoomPin(std::string_view text) {
    return text.size() == kRoomPinLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool sameRoomKey(std::string_view a, std::string_view b) { return equalsInConstantTime(a, b); }

std::optional<std::string> drawRoomPin() {
    // Bytes of 252 and above are dropped so that every character is equally likely
    // (252 = 7 * 36).
    constexpr unsigned kUsable = 252;
    std::string pin;
    std::array<unsigned char, 16> bytes{};
    while (pin.size() < kRoomPinLength) {
        if (!fillRandomBytes(bytes.data(), bytes.size())) return std::nullopt;
        for (unsigned char byte : bytes) {
            // 256 is 7 * 36 + 4, so keeping every byte would favour the first four characters. The
            // alphabet's size must go on dividing kUsable; the length test skips bytes left over
            // from the batch.
            if (byte >= kUsable || pin.size() == kRoomPinLength) continue;
            pin.push_back(kRoomPinAlphabet[byte % kRoomPinAlphabet.size()]);
        }
    }
    return pin;
}

// Every 3 bytes become 4 characters, and no "=" padding is added.
std::string encodeBase64Url(std::string_view bytes) {
    using Encoder = boost::archive::iterators::base64_from_binary<
        boost::archive::iterators::transform_width<std::string_view::const_iterator, 6, 8>>;
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// Gathers 6 bits per character and takes a byte out whenever 8 are there. "TQ" gives 19 and 16,
// the byte 77 ("M") and four zero bits; "TR" leaves a one bit and is refused, so two texts cannot
// stand for the same bytes.
std::optional<std::string> decodeBase64Url(std::string_view text) {
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        if (c >= '0' && c <= '9') value = c - '0' + 52;
        if (c == '-') value = 62;
        if (c == '_') value = 63;
        if (value < 0) return std::nullopt;
        bits = (bits << 6U) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU));
        }
    }
    // A last character may carry only bits of the bytes before it, all of them zero.
    if (count >= 6 || (bits & ((1U << static_cast<unsigned>(count)) - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

bool isKeyProfile(std::string_view text) { return text == "arrows" || text == "pages"; }

// Slides count from 1, so a count of 0 has no valid number.
bool isSlideNumber(const SlideNumber& slide) {
    return slide.number >= 1 && slide.number <= slide.count && slide.count <= kMaxSlideCount;
}

}  // namespace lecternix::relay
