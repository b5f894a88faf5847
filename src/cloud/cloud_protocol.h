#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.h"

namespace lecternix {

// The body of the create request: no spaces, no line end.
inline constexpr std::string_view kCloudCreateBody = R"({"action":"create","total":120})";

// A room the relay created: its PIN, pairing link and key, each taken exactly as sent.
struct CloudRoom {
    std::string pin;
    std::string pairUrl;
    std::string key;  // what reads and reports of the room carry; "" when the relay sent none
    bool operator==(const CloudRoom&) const = default;
};

// Reads a create reply. `body` is none when the transfer failed. Succeeds when the body is a
// JSON object with a string "room"; a string "pairUrl" (even empty) is the link, otherwise the
// default pairing link of `cloudServerBase` is used; a string "key" is the key. Never throws.
std::optional<CloudRoom> parseCloudRoomReply(const std::optional<std::string>& body,
                                             std::string_view cloudServerBase);

// One room state read from the relay.
struct CloudState {
    std::int64_t seq = 0;
    std::int64_t slide = 0;
    bool blackout = false;
    bool operator==(const CloudState&) const = default;
};

// Reads a poll reply: a JSON object whose "state" object holds an integer "seq". "slide" is 0
// unless it is an integer; "blackout" is false unless it is true or a number equal to 1. An
// integer is a JSON number with a whole value in the signed 64-bit range (3.0 and 1e3 count).
// None for anything else, including an absent body. Never throws.
std::optional<CloudState> parseCloudStateReply(const std::optional<std::string>& body);

// One command of a room's log.
struct CloudLogCommand {
    std::int64_t seq = 0;
    std::optional<Command> command;  // none: an action this receiver does not know
    std::string id;                  // the phone's id for it; "" when it gave none
    // "left": the whole milliseconds of the command's deadline that were left when the relay
    // made the reply (a negative number counts as 0); none from a relay that keeps no deadlines
    // or sent something else.
    std::optional<std::int64_t> leftMs;
    bool operator==(const CloudLogCommand&) const = default;
};

// A reply to a poll or a log read.
struct CloudReadReply {
    CloudState state;
    // The top-level "log": how many recent commands the relay keeps for the room. 0 when it is
    // absent or not an integer above 0: the relay keeps no log and speaks only the plain poll.
    std::int64_t log = 0;
    // "commands", in the order sent; entries that are not objects with an integer "seq" and a
    // string "action" are left out (an unknown action is kept, without a command).
    std::vector<CloudLogCommand> commands;
    std::int64_t missed = 0;  // "missed" when an integer above 0, else 0
    bool operator==(const CloudReadReply&) const = default;
};

// Reads a poll or log-read reply: what `parseCloudStateReply` accepts, with its log fields.
// None exactly when `parseCloudStateReply` gives none. Never throws.
std::optional<CloudReadReply> parseCloudReadReply(const std::optional<std::string>& body);

// The room's key travels in this header on reads (never in a URL, which reaches logs).
inline constexpr std::string_view kRoomKeyHeader = "X-Room-Key";

// How long a log read asks the relay to hold it, in seconds: the relay's own cap, so that an
// older relay also answers (and so proves the path) this often.
inline constexpr int kCloudLogWaitSeconds = 5;

// `cloudPollUrl` + "&after=" + `after` + "&wait=" + `waitSeconds`, or none as `cloudPollUrl`.
std::optional<std::string> cloudLogReadUrl(std::string_view cloudServerBase, std::string_view pin,
                                           std::int64_t after, int waitSeconds);

// What became of one command of the log at this receiver.
struct CloudOutcome {
    std::int64_t seq = 0;
    bool pressed = false;
    std::string reason;  // why it was not pressed; ignored when pressed
};

// Outcome reports are sent in bodies of at most this many bytes, the relay's body limit.
inline constexpr std::size_t kMaxOutcomeReportBytes = 16 * 1024;
// A reason is cut to this many characters (code points), as the relay keeps it.
inline constexpr std::size_t kMaxOutcomeReasonChars = 200;

// The bodies of the outcome report for `outcomes`: normally one,
// {"action":"outcome","room":PIN,"key":KEY,"outcomes":[{"seq":N,"pressed":true},
// {"seq":M,"pressed":false,"reason":"..."}]}, split in order into several when one would pass
// `kMaxOutcomeReportBytes`. Reasons are cut to `kMaxOutcomeReasonChars`. None for no outcomes.
std::vector<std::string> cloudOutcomeReports(std::string_view pin, std::string_view key,
                                             const std::vector<CloudOutcome>& outcomes);

// The create body that opens room `pin` again with its `key` after the relay lost it:
// {"action":"create","total":120,"room":PIN,"key":KEY}.
std::string cloudReopenBody(std::string_view pin, std::string_view key);

// The body that tells the relay the key profile of room `pin`:
// {"action":"keys","room":PIN,"key":KEY,"keys":"arrows"|"pages"}.
std::string cloudKeysBody(std::string_view pin, std::string_view key, KeyProfile profile);

// `cloudServerBase` + "/?room=" + `pin`, joined as they stand.
std::string defaultCloudPairUrl(std::string_view cloudServerBase, std::string_view pin);

// `cloudServerBase` + "/api/room", or none when the joined text is not a valid URL.
std::optional<std::string> cloudCreateUrl(std::string_view cloudServerBase);

// `cloudServerBase` + "/api/room?room=" + `pin` percent-encoded as a query value (bytes other
// than A-Z a-z 0-9 - . _ ~ become %XX, upper-case hex), or none when `cloudServerBase` does not
// form a valid URL.
std::optional<std::string> cloudPollUrl(std::string_view cloudServerBase, std::string_view pin);

// Checks a relay base URL given on the command line or in the environment. None when it is an
// origin the receiver can use: https (or http for 127.0.0.0/8, ::1 or localhost), a host, an
// optional port, and no user info, path, query, fragment or trailing slash. Otherwise a one-line
// message for the user that names the value and what is wrong with it.
std::optional<std::string> cloudServerBaseError(std::string_view text);

}  // namespace lecternix
