#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lecternix::relay {

// A room's state as the receiver polls it. `seq` grows by one with every applied phone command;
// `slide` is not held to the room's slide count (the relay does not know the deck).
struct RoomState {
    std::int64_t seq = 0;
    std::int64_t slide = 1;
    bool blackout = false;
    bool operator==(const RoomState&) const = default;
};

// What a phone may do to a room. Esc changes neither slide nor blackout: only a receiver that
// follows the log learns of it.
enum class RoomAction : std::uint8_t { Next, Prev, Blackout, Esc };

// "next", "prev", "blackout" or "esc" (exact, case-sensitive); none for anything else.
std::optional<RoomAction> parseRoomAction(std::string_view text);
// The action's name as parseRoomAction reads it.
std::string_view roomActionName(RoomAction action);

// The state after `action`: next and prev move the slide by one (saturating at the int64
// bounds), blackout flips the flag; every action bumps `seq`.
RoomState applyRoomAction(RoomState state, RoomAction action);

// How many recent commands a room keeps, with their ids and outcomes.
inline constexpr std::int64_t kRoomLogCommands = 256;
// A phone's command id: 1..64 characters (code points of valid UTF-8) in 64 bytes at most.
inline constexpr std::size_t kMaxCommandIdCharacters = 64;
inline constexpr std::size_t kMaxCommandIdBytes = 64;
bool isCommandId(std::string_view text);
// A receiver's reason for a refused press is cut to this many characters and bytes.
inline constexpr std::size_t kMaxOutcomeReasonCharacters = 200;
inline constexpr std::size_t kMaxOutcomeReasonBytes = 200;
// `text` (valid UTF-8) cut after `characters` code points and within `bytes`, never inside a
// code point.
std::string cutToCharacters(std::string_view text, std::size_t characters,
                            std::size_t bytes = std::string_view::npos);
// The bytes of ids and reasons one room's log keeps at most: past them its oldest commands go
// (as when more than kRoomLogCommands are applied), so whatever its clients send a room stays
// within some 30 KB.
inline constexpr std::size_t kMaxRoomLogTextBytes = 12 * 1024;

// A read by a receiver marks its room followed (or joined, without the room's key) for its hold
// and this long after its answer: the receiver reads again at once. Then the longest holds a
// read and a command answer may ask for.
inline constexpr std::chrono::seconds kFollowGrace{2};
inline constexpr std::chrono::seconds kMaxReadWait{5};
inline constexpr std::chrono::seconds kMaxCommandWait{5};

// A command is to be pressed within its deadline from the store's receipt, on the store's
// clock. One that no receiver acknowledged (a later log read past it, or its outcome) by its
// deadline and the acknowledgement's trip gets kLateReason as its outcome.
inline constexpr std::chrono::milliseconds kDefaultCommandDeadline{3000};
inline constexpr std::chrono::milliseconds kAcknowledgementTrip{1000};
inline constexpr std::string_view kLateReason = "the receiver did not take it in time";

// What the receiver did with a command.
struct CommandOutcome {
    bool pressed = false;
    std::string reason;  // why not, when not pressed; at most kMaxOutcomeReasonCharacters
    bool operator==(const CommandOutcome&) const = default;
};

// One command of a room's log.
struct LoggedCommand {
    std::int64_t seq = 0;
    RoomAction action = RoomAction::Next;
    std::string id;                         // "" when the phone gave none
    std::optional<CommandOutcome> outcome;  // none until the receiver reports it
    // Whole milliseconds of its deadline left when it was read (>= 0): a reading of the clock,
    // so not part of what was logged, and not compared.
    std::chrono::milliseconds left{0};
    bool operator==(const LoggedCommand& other) const {
        return seq == other.seq && action == other.action && id == other.id &&
               outcome == other.outcome;
    }
};

// The answer to "the commands after seq A" of a room at seq S.
struct LogSlice {
    std::vector<LoggedCommand> commands;  // every kept command with seq > A, in seq order
    std::int64_t missed = 0;  // S - A when the command A + 1 is no longer kept (commands empty)
    bool operator==(const LogSlice&) const = default;
};

// Who a receiver's read says follows the room: the room's own receiver (the read carried the
// room's key) or a receiver that joined by PIN, which nobody can tell from anyone who read the
// PIN off the screen.
enum class Follower { Keyed, Joined };

// A room's state with its last kRoomLogCommands commands (fewer when their ids and reasons
// pass kMaxRoomLogTextBytes), their deadlines, and the marks of the receivers that follow it.
// Every applied command is logged, so the kept commands are the seqs S - kept + 1 .. S. Both
// stores answer by these rules (the Redis store in its scripts).
//
// A mark says until when a kind of receiver follows. Each first read of a receiver moves it on
// (never back), and a read that will be held is numbered; when a held read ends, its number
// ends the mark early (at its answer plus kFollowGrace, or at once when its connection closed)
// unless a later held read came meanwhile, so a receiver that quits or crashes stops following
// at once. Reads answered at once are not numbered: a receiver's next read after one is held.
class RoomLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RoomLog(std::chrono::milliseconds commandDeadline = kDefaultCommandDeadline)
        : deadline_(commandDeadline) {}

    struct Applied {
        LoggedCommand command;  // the new command, or the kept one of the same id
        bool repeated = false;  // the id was in the log: nothing was applied
    };

    const RoomState& state() const { return state_; }

    // Applies `action` at `now` and logs it with `id` ("" for none), unless a kept command has
    // that id.
    Applied apply(RoomAction action, std::string_view id, Clock::time_point now);
    // The commands after seq `after`, with their time left at `now`. A read ahead of the room
    // (after > S) gets no commands and no misses.
    LogSlice after(std::int64_t after, Clock::time_point now) const;
    // Records the outcome of command `seq`; false (nothing changes) when that command is not
    // kept or its outcome is already known.
    bool report(std::int64_t seq, CommandOutcome outcome);
    // The kept command `seq` with its time left at `now`, or none.
    std::optional<LoggedCommand> command(std::int64_t seq, Clock::time_point now) const;

    // A receiver has read the log after `after`: the commands up to it are acknowledged.
    void acknowledge(std::int64_t after);
    // Gives kLateReason to every command not acknowledged by its deadline plus
    // kAcknowledgementTrip at `now`; true when one got it. Called before anything else the room
    // is asked at `now`.
    bool settleLate(Clock::time_point now);

    // A receiver's first read: `follower` follows until `until` at least (a later time is never
    // shortened). Returns a held read's number for endHold, 0 for another read.
    std::uint64_t follow(Follower follower, Clock::time_point until, bool held);
    // The held read `read` ended: its mark ends at `until`, unless a later read came.
    void endHold(Follower follower, std::uint64_t read, Clock::time_point until);
    bool following(Follower follower, Clock::time_point now) const { return now < until(follower); }
    // Until when `follower` follows, unless a receiver reads again.
    Clock::time_point until(Follower follower) const {
        return marks_[static_cast<std::size_t>(follower)].until;
    }

private:
    // One command in the ring: its id and, once refused, the reason in one string, so a command
    // costs one allocation at most, and its deadline; the ring takes 48 bytes a slot.
    struct Slot {
        std::string text;  // the id (`idBytes`), then the reason
        Clock::time_point deadline;
        std::uint8_t idBytes = 0;
        RoomAction action = RoomAction::Next;
        std::uint8_t outcome = 0;  // 0 not known yet, 1 pressed, 2 not pressed
    };
    struct Mark {
        Clock::time_point until{};
        std::uint64_t reads = 0;
    };

    std::int64_t kept() const { return state_.seq - oldest_ + 1; }
    std::optional<std::size_t> indexOf(std::int64_t seq) const;  // none when not kept
    // The command in `slot` with its time left at `now`.
    LoggedCommand commandAt(std::int64_t seq, const Slot& slot, Clock::time_point now) const;
    // Adds a refused command's reason to its text, in one allocation of the exact size.
    static void appendReason(Slot& slot, std::string_view reason);
    void dropOldest();
    // Drops the oldest commands before `seq` while the kept text passes its ceiling.
    void trimBefore(std::int64_t seq);

    std::chrono::milliseconds deadline_;
    RoomState state_;
    // The kept commands, the one of seq s at (s - 1) % kRoomLogCommands (so a room's log
    // starts at seq 0), and slots of commands no longer kept, emptied.
    std::vector<Slot> ring_;
    std::int64_t oldest_ = 1;    // the oldest kept seq; above S when none is kept
    std::size_t textBytes_ = 0;  // of the kept commands' ids and reasons
    // Every command up to this seq was acknowledged or has its late outcome.
    std::int64_t settled_ = 0;
    std::array<Mark, 2> marks_{};
};

// The slide counts a create request may ask for.
inline constexpr std::int64_t kMinRoomTotal = 1;
inline constexpr std::int64_t kMaxRoomTotal = 10000;

// A room PIN: 6 characters of A-Z and 0-9.
inline constexpr std::size_t kRoomPinLength = 6;
inline constexpr std::string_view kRoomPinAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
bool isRoomPin(std::string_view text);

// A room key: 8 random bytes and a 16-byte tag of the PIN and them (RoomKeys), in base64url
// without padding, 32 characters.
inline constexpr std::size_t kRoomKeyNonceBytes = 8;
inline constexpr std::size_t kRoomKeyTagBytes = 16;
inline constexpr std::size_t kRoomKeyLength = 32;

// Keys compared in time that depends on the lengths only, so a wrong key tells nothing of the
// right one through timing.
bool sameRoomKey(std::string_view a, std::string_view b);

// Draws from the kernel's random source (getrandom). None only when the kernel refuses.
std::optional<std::string> drawRoomPin();
bool fillRandomBytes(unsigned char* bytes, std::size_t count);
// Draws of a PIN that is already live before a create gives up; with 36^6 PINs a second draw is
// already rare.
inline constexpr int kPinDraws = 16;

// base64url (RFC 4648 section 5) without padding, and back (none for other text).
std::string encodeBase64Url(std::string_view bytes);
std::optional<std::string> decodeBase64Url(std::string_view text);

// A key profile the creating receiver tells the relay: "arrows" or "pages".
bool isKeyProfile(std::string_view text);

// The slide the room's receiver tells its phones, where its presenter allows it: the number and
// the count of the slide show program in front, never its notes.
struct SlideNumber {
    std::int64_t number = 1;
    std::int64_t count = 1;
    bool operator==(const SlideNumber&) const = default;
};
// The most slides a told count may have.
inline constexpr std::int64_t kMaxSlideCount = 100000;
// 1 <= number <= count <= kMaxSlideCount.
bool isSlideNumber(const SlideNumber& slide);

}  // namespace lecternix::relay
