/*
 * Turns the room scripts' replies into the relay's own types, and prepares script arguments and
 * the state of a room being made. Read and command replies pass through headOf first; readReplyOf
 * and commandReplyOf go on only when it says Ok, then check the elements that are theirs alone and
 * use commandOf for logged commands. A malformed reply yields a default answer, not a half-filled
 * one. A RoomCreate comes from newRoomCreate or reopenRoomCreate and returns through
 * drawAnotherPin while its PIN is live already; a null or false from these means `done` has been
 * called.
 */
#include "relay/redis_room_replies.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <utility>

#include "relay/room_rules.h"

namespace lecternix::relay {

bool isUnknown(RedisFate fate) { return fate == RedisFate::TimedOut || fate == RedisFate::Lost; }

bool isInteger(const redisReply* reply) { return reply->type == REDIS_REPLY_INTEGER; }

// The view points into the reply and holds only while the reply lives, so text that is kept gets
// copied into a std::string. The length comes from the reply, so zero bytes inside the text do not
// cut it short.
std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

namespace {

// Takes the text only if the whole of it is one number: "12" gives 12, while "", "12a", " 12" and
// a value too large for 64 bits give none.
std::optional<std::int64_t> integerText(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A slide number as the slide script keeps it, "N/C"; none for "" (none told) and for anything
// that is not a slide number.
std::optional<SlideNumber> parseSlideNumber(std::string_view text) {
    // "3/12" splits at index 1 into 3 and 12. "3/12/4" fails, because the part after the first
    // slash, "12/4", is not a whole number.
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> number = integerText(text.substr(0, slash));
    const std::optional<std::int64_t> count = integerText(text.substr(slash + 1));
    if (!number || !count || !isSlideNumber({*number, *count})) return std::nullopt;
    return SlideNumber{*number, *count};
}

// {seq, action letter, id, outcome code, reason} as a logged command.
std::optional<LoggedCommand> commandOf(const redisReply* reply) {
    // The array type and the count are tested first, so that no element is read that the reply
    // does not have.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 6 || !isInteger(reply->element[0]) ||
        reply->element[1]->type != REDIS_REPLY_STRING ||
        reply->element[2]->type != REDIS_REPLY_STRING || !isInteger(reply->element[3]) ||
        reply->element[4]->type != REDIS_REPLY_STRING || !isInteger(reply->element[5])) {
        return std::nullopt;
    }
    LoggedCommand command;
    command.seq = reply->element[0]->integer;
    const std::string_view letter = textOf(reply->element[1]);
    // Any letter other than n, p and e reads as Blackout, so a further action needs its own branch
    // here.
    command.action = letter == "n"   ? RoomAction::Next
                     : letter == "p" ? RoomAction::Prev
                     : letter == "e" ? RoomAction::Esc
                                     : RoomAction::Blackout;
    command.id = std::string(textOf(reply->element[2]));
    // Code 0 leaves the outcome empty, 1 means pressed, and any other code means not pressed. The
    // reason is read only when there is an outcome.
    if (reply->element[3]->integer != 0) {
        command.outcome =
            CommandOutcome{reply->element[3]->integer == 1, std::string(textOf(reply->element[4]))};
    }
    command.left = std::chrono::milliseconds(reply->element[5]->integer);
    return command;
}

// The head all room replies share, {status, seq, slide, blackout, following, x, y, ends in,
// joined, ...}: the status (Ok only when the rest is well formed too), the state, the marks and
// the room's time left.
struct RoomHead {
    StoreStatus status = StoreStatus::Unavailable;
    RoomState state;
    bool following = false;
    std::chrono::milliseconds endsIn{0};
    bool joined = false;
};
RoomHead headOf(RedisFate fate, const redisReply* reply) {
    // The fate is judged before the reply is touched; only a Replied fate lets the code below look
    // into it.
    if (isUnknown(fate)) return {StoreStatus::Unknown, {}, false, {}};
    if (fate != RedisFate::Replied || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        !isInteger(reply->element[0])) {
        return {};
    }
    const long long status = reply->element[0]->integer;
    // The sign of the first element carries the status. Limited and Missing are settled before the
    // length check, so such replies may be as short as one element.
    if (status < 0) return {StoreStatus::Limited, {}, false, {}};
    if (status == 0) return {StoreStatus::Missing, {}, false, {}};
    // Element 6 is not checked here because its shape differs: a read has an array of commands
    // there, a command reply has a single command. Each caller checks its own.
    if (reply->elements < 9 || !isInteger(reply->element[1]) ||
        reply->element[2]->type != REDIS_REPLY_STRING || !isInteger(reply->element[3]) ||
        !isInteger(reply->element[4]) || !isInteger(reply->element[5]) ||
        !isInteger(reply->element[7]) || !isInteger(reply->element[8])) {
        return {};
    }
    // The slide comes as text, unlike the integers around it, and text that is not a whole number
    // spoils the entire head.
    const std::optional<std::int64_t> slide = integerText(textOf(reply->element[2]));
    if (!slide) return {};
    return {StoreStatus::Ok,
            RoomState{reply->element[1]->integer, *slide, reply->element[3]->integer != 0},
            reply->element[4]->integer != 0, std::chrono::milliseconds(reply->element[7]->integer),
            reply->element[8]->integer != 0};
}

}  // namespace

RoomReply readReplyOf(RedisFate fate, const redisReply* reply) {
    const RoomHead head = headOf(fate, reply);
    RoomReply room;
    room.status = head.status;
    // Without Ok the remaining elements may not exist, so only the status is passed on.
    if (head.status != StoreStatus::Ok) return room;
    if (reply->elements != 13 || !isInteger(reply->element[9]) ||
        reply->element[10]->type != REDIS_REPLY_STRING || !isInteger(reply->element[11]) ||
        reply->element[12]->type != REDIS_REPLY_STRING) {
        // A fresh reply is returned, not `room`, whose status already says Ok at this point.
        return RoomReply{};
    }
    room.state = head.state;
    room.following = head.following;
    room.joined = head.joined;
    room.endsIn = head.endsIn;
    room.followRead = static_cast<std::uint64_t>(reply->element[9]->integer);
    room.keys = std::string(textOf(reply->element[10]));
    room.markEndsIn = std::chrono::milliseconds(reply->element[11]->integer);
    room.slideNumber = parseSlideNumber(textOf(reply->element[12]));
    room.log.missed = reply->element[5]->integer;
    const redisReply* commands = reply->element[6];
    // An empty Lua table comes back as an empty array.
    if (commands->type != REDIS_REPLY_ARRAY) return RoomReply{};
    // One malformed command discards the whole reply, including the commands already gathered, so
    // a caller never takes a log with a gap for a complete one.
    for (std::size_t i = 0; i < commands->elements; ++i) {
        std::optional<LoggedCommand> command = commandOf(commands->element[i]);
        if (!command) return RoomReply{};
        room.log.commands.push_back(std::move(*command));
    }
    return room;
}

CommandReply commandReplyOf(RedisFate fate, const redisReply* reply) {
    const RoomHead head = headOf(fate, reply);
    CommandReply answer;
    answer.status = head.status;
    if (head.status != StoreStatus::Ok) return answer;
    // Element 6 can be read before the exact count is tested, since an Ok head has at least nine
    // elements.
    std::optional<LoggedCommand> command = commandOf(reply->element[6]);
    if (!command || reply->elements != 10 || reply->element[9]->type != REDIS_REPLY_STRING) {
        return CommandReply{};
    }
    answer.state = head.state;
    answer.following = head.following;
    answer.joined = head.joined;
    answer.endsIn = head.endsIn;
    answer.command = std::move(*command);
    answer.slideNumber = parseSlideNumber(textOf(reply->element[9]));
    return answer;
}

// Reads the status as headOf does but asks nothing of the later elements, so it suits scripts of
// which only the status matters: -1 gives Limited, 0 Missing, 1 Ok.
StoreStatus statusOf(RedisFate fate, const redisReply* reply) {
    if (isUnknown(fate)) return StoreStatus::Unknown;
    if (fate != RedisFate::Replied || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        !isInteger(reply->element[0])) {
        return StoreStatus::Unavailable;
    }
    const long long status = reply->element[0]->integer;
    return status < 0 ? StoreStatus::Limited : status == 0 ? StoreStatus::Missing : StoreStatus::Ok;
}

// The inverse of parseSlideNumber: number 3 of count 12 becomes "3/12", and none becomes "", which
// parses back to none.
std::string slideNumberText(const std::optional<SlideNumber>& slide) {
    if (!slide) return {};
    return std::to_string(slide->number) + "/" + std::to_string(slide->count);
}

// 90 seconds becomes "90000".
std::string millisecondsOf(std::chrono::seconds seconds) {
    return std::to_string(std::chrono::milliseconds(seconds).count());
}

void appendReadArgs(std::vector<std::string>& args, const RoomRead& read) {
    // The "k" in front keeps an empty key apart from no key: "k" against "". A key "ab" goes as
    // "kab".
    args.push_back(read.key ? "k" + *read.key : std::string());
    args.push_back(read.after ? std::to_string(*read.after) : std::string());
    if (read.follow) {
        args.push_back(std::to_string(read.follow->grace.count()));
        args.push_back(std::to_string(read.follow->hold.count()));
        args.push_back(read.follow->heldRead ? std::to_string(*read.follow->heldRead)
                                             : std::string());
        args.push_back(read.follow->closed ? "1" : "");
    } else {
        // Four blanks stand in for the follow, so each read adds exactly six arguments. Reads sent
        // in one run lie end to end, and a shorter one would shift those after it.
        args.insert(args.end(), 4, std::string());
    }
}

void appendOutcomeArgs(std::vector<std::string>& args, const OutcomeReport& report) {
    for (const OutcomeReport::Entry& entry : report.outcomes) {
        args.push_back(std::to_string(entry.seq));
        // The sum binds tighter than the choice, so the reason joins only the "0". Seq 7, not
        // pressed, with the reason "busy" adds "7" and "0busy"; pressed adds "7" and "1".
        args.push_back(entry.outcome.pressed ? "1" : "0" + entry.outcome.reason);
    }
}

namespace {

// A new room's PIN and its key, first or after a PIN that is live already, at most kPinDraws
// draws in all; false (`create` unchanged but for its count) when there is none to try.
bool drawPin(RoomCreate& create, const RoomKeys& keys) {
    std::optional<std::string> pin = drawRoomPin();
    // The count rises before it is compared, so exactly kPinDraws draws pass and the next is
    // refused. A PIN that could not be drawn does not count.
    if (!pin || ++create.draws > kPinDraws) return false;
    std::optional<std::string> key = keys.draw(*pin);
    if (!key) return false;
    // PIN and key are replaced only once both are at hand, so the create never pairs a new PIN
    // with an old key.
    create.pin = std::move(*pin);
    create.key = std::move(*key);
    return true;
}

}  // namespace

std::shared_ptr<RoomCreate> newRoomCreate(const std::string& client, std::int64_t total,
                                          const RoomKeys& keys,
                                          std::function<void(CreatedRoom)> done) {
    auto create = std::make_shared<RoomCreate>(
        RoomCreate{.client = client, .total = total, .done = std::move(done)});
    if (drawPin(*create, keys)) return create;
    // `done` was moved into the create, so it has to be called from there. The null that follows
    // tells the caller that there is nothing left to send or answer.
    create->done(CreatedRoom{});
    return nullptr;
}

std::shared_ptr<RoomCreate> reopenRoomCreate(const std::string& client, std::int64_t total,
                                             const std::string& pin, const std::string& key,
                                             const RoomKeys& keys,
                                             std::function<void(CreatedRoom)> done) {
    // A key that fails the check does not end the create here: the result is kept in `verified`,
    // and the request is still sent so that the miss can be counted.
    return std::make_shared<RoomCreate>(RoomCreate{.client = client,
                                                   .pin = pin,
                                                   .key = key,
                                                   .total = total,
                                                   .reopen = true,
                                                   .verified = keys.verifies(pin, key),
                                                   .done = std::move(done)});
}

bool drawAnotherPin(RoomCreate& create, const RoomKeys& keys) {
    // A reopen is for one given PIN, and drawing another would open a different room.
    if (create.reopen) {
        create.done(CreatedRoom{StoreStatus::Taken, {}, {}});
        return false;
    }
    if (drawPin(create, keys)) return true;
    create.done(CreatedRoom{});
    return false;
}

}  // namespace lecternix::relay
