/*
 * Turns relay reply bodies into the receiver's values, and the receiver's values into request
 * bodies and URLs, with no I/O and no state kept between calls. A reply passes through one
 * JSON-object check and then through field readers: a missing or unusable required field discards
 * the reply or log entry, while an optional one falls back to a default. Plain state replies and
 * read replies share the same state reader, and a read reply is what CloudLogFollower consumes.
 * The URL builders append directly to the server base, so they rely on a base without trailing
 * slash, path or query, which cloudServerBaseError tests for.
 */
#include "cloud/cloud_protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <uriparser/Uri.h>
#include <nlohmann/json.hpp>

namespace lecternix {

namespace {

using nlohmann::json;

// Parses `body` as JSON and keeps it only when its top level is an object.
std::optional<json> parseObject(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    json value = json::parse(*body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse gives a discarded value, which is not an object either,
    // so this one test rejects malformed text as well as arrays, strings and numbers.
    if (!value.is_object()) return std::nullopt;
    return value;
}

// A JSON number whose value is whole and fits a signed 64-bit integer.
std::optional<std::int64_t> jsonInteger(const json& value) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The parser stores non-negative integers as unsigned, so ordinary values such as 7 arrive
        // here and not in the signed case. The range test must precede the cast, or 2^63 would
        // turn negative.
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(number);
        }
        // Covers numbers written with a fraction or exponent, and integers too large for 64 bits.
        // 3.0 and 3e0 give 3, while 3.5 gives none.
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // -2^63 is exact as a double; 2^63 is the first value past the top of the range.
            constexpr double kLow = -9223372036854775808.0;
            constexpr double kHigh = 9223372036854775808.0;
            if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
            // The upper test is >= because 2^63 itself no longer fits. Converting an out-of-range
            // double to an integer is undefined behaviour, so both bounds are tested before the
            // cast.
            if (number < kLow || number >= kHigh) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        default:
            return std::nullopt;
    }
}

// Accepts true and the number 1 in integer or floating form. Other numbers, strings and null count
// as false, so an odd value never fails the reply.
bool jsonFlag(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() == 1.0;
    return false;
}

std::string_view rangeText(const UriTextRangeA& range) {
    // An absent component and an empty one both come back as an empty view. Callers that must tell
    // them apart test the range's `first` pointer instead.
    if (range.first == nullptr || range.afterLast == nullptr) return {};
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Owns one parsed URI; `ok` is false when the text is not a valid absolute URI.
class ParsedUri {
public:
    // The parsed ranges point into `text` and are not copies, so the text must outlive this object
    // and every view taken from it.
    explicit ParsedUri(std::string_view text) {
        const char* errorPos = nullptr;
        ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) ==
              URI_SUCCESS;
        // uriparser also accepts relative references such as "host/path". Those have no scheme,
        // which is how they are told apart here.
        ok_ = ok_ && uri_.scheme.first != nullptr;
    }
    ~ParsedUri() { uriFreeUriMembersA(&uri_); }
    // A copy would share the members the destructor frees, and they would be freed twice.
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    bool ok() const { return ok_; }
    const UriUriA& uri() const { return uri_; }

private:
    UriUriA uri_{};
    bool ok_ = false;
};

// Changes only A to Z, independent of the locale. That is enough for comparing schemes and
// "localhost", and other bytes pass through untouched.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Judges the literal host without any name lookup. An IPv4 host counts when its first octet is
// 127, an IPv6 host only when it is ::1 (fifteen zero bytes, then 1), and a name only when it is
// "localhost" in any letter case.
bool isLoopbackHost(const UriUriA& uri) {
    if (uri.hostData.ip4 != nullptr) return uri.hostData.ip4->data[0] == 127;
    if (uri.hostData.ip6 != nullptr) {
        const unsigned char* bytes = uri.hostData.ip6->data;
        for (int i = 0; i < 15; ++i) {
            if (bytes[i] != 0) return false;
        }
        return bytes[15] == 1;
    }
    return lowerAscii(rangeText(uri.hostText)) == "localhost";
}

bool validPort(std::string_view port) {
    // Five digits at most keep `value` at or below 99999, so the sum cannot overflow even where
    // long has 32 bits. "00080" passes as 80, but "000080" is refused for its length.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::optional<std::string> validUrl(std::string text) {
    if (!ParsedUri(text).ok()) return std::nullopt;
    return text;
}

// `value` percent-encoded for a query value: every byte but the unreserved characters of
// RFC 3986 (A-Z a-z 0-9 - . _ ~) becomes %XX, so "#", "&", "=", spaces and UTF-8 stay inside it.
// uriparser's escape ends at a zero byte, so those are encoded here, between its pieces.
std::string escapeQueryValue(std::string_view value) {
    std::string escaped;
    // The loop runs while start <= size, so that a zero byte at the very end still gets its "%00".
    // For "a" followed by a zero byte, the first pass appends "a" and sets start to 2, and the
    // second appends "%00" and ends. An empty value gives an empty result.
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t zero = std::min(value.find('\0', start), value.size());
        if (start > 0) escaped += "%00";
        if (zero > start) {
            // Each byte can grow to three characters, and the escape function writes a terminating
            // zero after them, hence the extra byte. It returns a pointer to that zero, which
            // gives the length to append.
            std::string piece((zero - start) * 3 + 1, '\0');
            const char* end = uriEscapeExA(value.data() + start, value.data() + zero, piece.data(),
                                           URI_FALSE, URI_FALSE);
            escaped.append(piece.data(), static_cast<std::size_t>(end - piece.data()));
        }
        start = zero + 1;
    }
    return escaped;
}

}  // namespace

// Only a string "room" is required. A missing or non-string "pairUrl" is replaced by one built
// from the base and the PIN, and a missing or non-string "key" leaves the key empty.
std::optional<CloudRoom> parseCloudRoomReply(const std::optional<std::string>& body,
                                             std::string_view cloudServerBase) {
    const std::optional<json> reply = parseObject(body);
    if (!reply) return std::nullopt;
    const auto room = reply->find("room");
    if (room == reply->end() || !room->is_string()) return std::nullopt;
    CloudRoom created{room->get<std::string>(), {}, {}};
    const auto pairUrl = reply->find("pairUrl");
    if (pairUrl != reply->end() && pairUrl->is_string()) {
        created.pairUrl = pairUrl->get<std::string>();
    } else {
        created.pairUrl = defaultCloudPairUrl(cloudServerBase, created.pin);
    }
    if (const auto key = reply->find("key"); key != reply->end() && key->is_string()) {
        created.key = key->get<std::string>();
    }
    return created;
}

namespace {

// "seq" is the one required field, because the follower orders everything by it. An unusable
// "slide" becomes 0 and an unusable "blackout" false, while absent ones keep the defaults of
// CloudState.
std::optional<CloudState> stateOf(const json& reply) {
    const auto state = reply.find("state");
    if (state == reply.end() || !state->is_object()) return std::nullopt;
    const auto seq = state->find("seq");
    if (seq == state->end()) return std::nullopt;
    const std::optional<std::int64_t> seqValue = jsonInteger(*seq);
    if (!seqValue) return std::nullopt;

    CloudState parsed;
    parsed.seq = *seqValue;
    if (const auto slide = state->find("slide"); slide != state->end()) {
        parsed.slide = jsonInteger(*slide).value_or(0);
    }
    if (const auto blackout = state->find("blackout"); blackout != state->end()) {
        parsed.blackout = jsonFlag(*blackout);
    }
    return parsed;
}

// An integer above 0, else 0.
std::int64_t positiveInteger(const json& reply, const char* name) {
    const auto found = reply.find(name);
    if (found == reply.end()) return 0;
    return std::max<std::int64_t>(0, jsonInteger(*found).value_or(0));
}

// An entry needs an integer "seq" and a string "action", otherwise it is skipped. The follower
// then sees a gap in the seqs and counts that command as missed.
std::optional<CloudLogCommand> logCommandOf(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto seq = entry.find("seq");
    const auto action = entry.find("action");
    if (seq == entry.end() || action == entry.end() || !action->is_string()) return std::nullopt;
    const std::optional<std::int64_t> seqValue = jsonInteger(*seq);
    if (!seqValue) return std::nullopt;
    CloudLogCommand command;
    command.seq = *seqValue;
    // The entry is kept even when this comes out empty: the follower still moves its base past the
    // seq, so the command is neither pressed nor counted as missed.
    command.command = parseCommand(action->get_ref<const std::string&>());
    if (const auto id = entry.find("id"); id != entry.end() && id->is_string()) {
        command.id = id->get<std::string>();
    }
    if (const auto left = entry.find("left"); left != entry.end()) {
        if (const std::optional<std::int64_t> ms = jsonInteger(*left)) {
            // A negative "left" becomes 0, which the follower treats as already late. A "left"
            // that is no integer leaves the deadline unset, so only the dispatch bound applies.
            command.leftMs = std::max<std::int64_t>(0, *ms);
        }
    }
    return command;
}

// The first `limit` code points of UTF-8 `text` (bytes that do not start a code point are
// counted with the one before them).
std::string firstCharacters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        // Tested only at the start of a code point, so the cut never splits one. For "aéb" with
        // limit 2 the count reaches 2 at the first byte of "é", and the cut falls before "b",
        // keeping three bytes.
        if (count == limit) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

}  // namespace

std::optional<CloudState> parseCloudStateReply(const std::optional<std::string>& body) {
    const std::optional<json> reply = parseObject(body);
    if (!reply) return std::nullopt;
    return stateOf(*reply);
}

std::optional<CloudReadReply> parseCloudReadReply(const std::optional<std::string>& body) {
    const std::optional<json> reply = parseObject(body);
    if (!reply) return std::nullopt;
    const std::optional<CloudState> state = stateOf(*reply);
    if (!state) return std::nullopt;
    CloudReadReply read;
    read.state = *state;
    // A missing, malformed or negative "log" becomes 0, which the follower takes to mean that the
    // relay keeps no log.
    read.log = positiveInteger(*reply, "log");
    read.missed = positiveInteger(*reply, "missed");
    if (const auto commands = reply->find("commands");
        commands != reply->end() && commands->is_array()) {
        for (const json& entry : *commands) {
            if (std::optional<CloudLogCommand> command = logCommandOf(entry)) {
                read.commands.push_back(std::move(*command));
            }
        }
    }
    return read;
}

std::optional<std::string> cloudLogReadUrl(std::string_view cloudServerBase, std::string_view pin,
                                           std::int64_t after, int waitSeconds) {
    // The base and PIN are validated as a URL before the two numbers are appended. Those add only
    // digits and perhaps a minus sign, so the result needs no second check.
    std::optional<std::string> url = cloudPollUrl(cloudServerBase, pin);
    if (!url) return std::nullopt;
    *url += "&after=" + std::to_string(after) + "&wait=" + std::to_string(waitSeconds);
    return url;
}

std::string cloudReopenBody(std::string_view pin, std::string_view key) {
    // The ordered type writes the keys in the order given. The `replace` handler puts U+FFFD in
    // place of invalid UTF-8, where the default handler would throw.
    return nlohmann::ordered_json{
        {"action", "create"}, {"total", 120}, {"room", std::string(pin)}, {"key", std::string(key)}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string cloudKeysBody(std::string_view pin, std::string_view key, KeyProfile profile) {
    return nlohmann::ordered_json{{"action", "keys"},
                                  {"room", std::string(pin)},
                                  {"key", std::string(key)},
                                  {"keys", std::string(keyProfileName(profile))}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Packs the outcomes in order into as few bodies as this greedy filling gives, starting a new one
// when the next entry would pass the size limit. No outcomes give no bodies.
std::vector<std::string> cloudOutcomeReports(std::string_view pin, std::string_view key,
                                             const std::vector<CloudOutcome>& outcomes) {
    using ordered = nlohmann::ordered_json;
    const auto report = [&](ordered list) {
        return ordered{{"action", "outcome"},
                       {"room", std::string(pin)},
                       {"key", std::string(key)},
                       {"outcomes", std::move(list)}}
            .dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // The size of a body whose list is "[]", brackets included. Adding `listBytes` therefore gives
    // the exact size of the finished body without serializing it for every entry.
    const std::size_t frame = report(ordered::array()).size();
    std::vector<std::string> bodies;
    ordered list = ordered::array();
    std::size_t listBytes = 0;  // the entries' bytes and the commas between them
    for (const CloudOutcome& outcome : outcomes) {
        ordered entry{{"seq", outcome.seq}, {"pressed", outcome.pressed}};
        if (!outcome.pressed)
            entry["reason"] = firstCharacters(outcome.reason, kMaxOutcomeReasonChars);
        // Measured with the same dump settings as the final body, so escaped characters and
        // replaced bytes are counted at their real length.
        const std::size_t entryBytes =
            entry.dump(-1, ' ', false, json::error_handler_t::replace).size();
        const std::size_t grown = listBytes + (list.empty() ? 0 : 1) + entryBytes;
        // With 40 bytes listed and a 50-byte entry, `grown` is 40 + 1 + 50 = 91. An empty list is
        // never sent, so an entry too large on its own still goes out, alone in its body.
        if (!list.empty() && frame + grown > kMaxOutcomeReportBytes) {
            bodies.push_back(report(std::move(list)));
            list = ordered::array();
            listBytes = 0;
        }
        // Computed afresh instead of taken from `grown`, because the list may just have been
        // emptied, and the first entry has no comma before it.
        listBytes += (list.empty() ? 0 : 1) + entryBytes;
        list.push_back(std::move(entry));
    }
    if (!list.empty()) bodies.push_back(report(std::move(list)));
    return bodies;
}

std::string defaultCloudPairUrl(std::string_view cloudServerBase, std::string_view pin) {
    std::string url(cloudServerBase);
    url += "/?room=";
    url += pin;
    return url;
}

std::optional<std::string> cloudCreateUrl(std::string_view cloudServerBase) {
    std::string url(cloudServerBase);
    url += "/api/room";
    return validUrl(std::move(url));
}

std::optional<std::string> cloudPollUrl(std::string_view cloudServerBase, std::string_view pin) {
    std::string url(cloudServerBase);
    url += "/api/room?room=";
    url += escapeQueryValue(pin);
    return validUrl(std::move(url));
}

// Returns none for an acceptable base, otherwise the message for the first rule broken, so the
// order of the tests decides which problem the user is told about.
std::optional<std::string> cloudServerBaseError(std::string_view text) {
    const std::string quoted = "Invalid relay URL \"" + std::string(text) + "\": ";
    const ParsedUri parsed(text);
    if (!parsed.ok()) return quoted + "not a URL; expected https://host or https://host:port.";
    const UriUriA& uri = parsed.uri();

    const std::string scheme = lowerAscii(rangeText(uri.scheme));
    if (scheme != "https" && scheme != "http") {
        return quoted + "the scheme must be https.";
    }
    if (rangeText(uri.hostText).empty()) return quoted + "it names no host.";
    if (scheme == "http" && !isLoopbackHost(uri)) {
        return quoted + "use https; http is accepted only for 127.0.0.1, ::1 or localhost.";
    }
    if (uri.userInfo.first != nullptr) return quoted + "user names and passwords are not allowed.";
    // URI syntax puts no upper limit on a port's digits, so a text that parsed can still hold a
    // port out of range.
    if (uri.portText.first != nullptr && !validPort(rangeText(uri.portText))) {
        return quoted + "the port must be a number from 1 to 65535.";
    }
    if (uri.query.first != nullptr || uri.fragment.first != nullptr) {
        return quoted + "it must not have a query or fragment.";
    }
    if (uri.pathHead != nullptr) {
        const bool onlySlash =
            uri.pathHead == uri.pathTail && rangeText(uri.pathHead->text).empty();
        return quoted + (onlySlash ? "remove the trailing slash." : "it must not have a path.");
    }
    return std::nullopt;
}

}  // namespace lecternix
