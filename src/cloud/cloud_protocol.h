#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// The body of the create request: no spaces, no line end.
inline constexpr std::string_view kCloudCreateBody = R"({"action":"create","total":120})";

// A room the relay created: its PIN and pairing link, each taken exactly as sent.
struct CloudRoom {
    std::string pin;
    std::string pairUrl;
    bool operator==(const CloudRoom&) const = default;
};

// Reads a create reply. `body` is none when the transfer failed. Succeeds when the body is a
// JSON object with a string "room"; a string "pairUrl" (even empty) is the link, otherwise the
// default pairing link of `cloudServerBase` is used. Never throws.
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

// `cloudServerBase` + "/?room=" + `pin`, joined as they stand.
std::string defaultCloudPairUrl(std::string_view cloudServerBase, std::string_view pin);

// `cloudServerBase` + "/api/room", or none when the joined text is not a valid URL.
std::optional<std::string> cloudCreateUrl(std::string_view cloudServerBase);

// `cloudServerBase` + "/api/room?room=" + `pin` (not percent-encoded), or none when the joined
// text is not a valid URL, for instance when the PIN holds a space.
std::optional<std::string> cloudPollUrl(std::string_view cloudServerBase, std::string_view pin);

// Checks a relay base URL given on the command line or in the environment. None when it is an
// origin the receiver can use: https (or http for 127.0.0.0/8, ::1 or localhost), a host, an
// optional port, and no user info, path, query, fragment or trailing slash. Otherwise a one-line
// message for the user that names the value and what is wrong with it.
std::optional<std::string> cloudServerBaseError(std::string_view text);

}  // namespace lecternix
