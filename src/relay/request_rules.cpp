/*
 * Checks and rewrites text from HTTP requests and settings by pure string rules, with no shared
 * state and no required call order. Origins and absolute-form targets both go through one scheme
 * test, whose result is a view into the caller's text; the rest is then cut off by the scheme's
 * length plus three for "://". Refusal is an empty optional or false, never an exception for
 * malformed input.
 */
#include "relay/request_rules.h"

#include <algorithm>
#include <charconv>

namespace lecternix::relay {

namespace {

// Works on ASCII letters alone, independent of the locale; other bytes, UTF-8 included, pass
// unchanged.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowerAscii(a) == lowerAscii(b);
}

// The scheme of `text` when it starts with "http://" or "https://" (any case), else "".
std::string_view webScheme(std::string_view text) {
    for (const std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
        if (text.size() > scheme.size() + 3 &&
            equalsIgnoringCase(text.substr(0, scheme.size()), scheme) &&
            text.substr(scheme.size(), 3) == "://") {
            return text.substr(0, scheme.size());
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> normalizedOrigin(std::string_view text) {
    const std::string scheme = lowerAscii(webScheme(text));
    if (scheme.empty()) return std::nullopt;
    const std::string_view authority = text.substr(scheme.size() + 3);
    if (authority.empty() || authority.find_first_of("/?#@ \t\\") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host holds colons of its own, so the port is sought after the bracket:
    // "[::1]:8800" splits into "[::1]" and ":8800".
    if (host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else {
        const std::size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
    }
    if (host.empty() || host == "[]" || (!port.empty() && port.front() != ':')) return std::nullopt;
    std::string normalized = scheme + "://" + lowerAscii(host);
    // `port` still carries its colon here, so a lone ":" has size 1 and counts as no port.
    if (port.size() > 1) {
        const std::string_view digits = port.substr(1);
        unsigned number = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Parsing stops at the first non-digit, so the end check refuses "80x"; the error check
        // catches no digits and overflow. Leading zeros vanish: "0443" becomes 443.
        if (error != std::errc() || end != digits.data() + digits.size() || number == 0 ||
            number > 65535) {
            return std::nullopt;
        }
        const unsigned defaultPort = scheme == "https" ? 443 : 80;
        if (number != defaultPort) normalized += ":" + std::to_string(number);
    }
    return normalized;
}

std::optional<std::string> originFormTarget(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(target);
    const std::string_view scheme = webScheme(target);
    if (scheme.empty()) return std::nullopt;
    const std::string_view rest = target.substr(scheme.size() + 3);
    const std::size_t path = rest.find_first_of("/?#");
    if (path == 0) return std::nullopt;  // no authority
    if (path == std::string_view::npos || rest[path] == '#') return std::string("/");
    if (rest[path] == '?') return "/" + std::string(rest.substr(path));
    return std::string(rest.substr(path));
}

bool acceptedTransferEncoding(std::optional<std::string_view> transferEncoding) {
    if (!transferEncoding) return true;
    std::string_view coding = *transferEncoding;
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!coding.empty() && space(coding.front())) coding.remove_prefix(1);
    while (!coding.empty() && space(coding.back())) coding.remove_suffix(1);
    // The whole joined value is compared, so "gzip, chunked" and an empty value are both refused.
    return equalsIgnoringCase(coding, "chunked");
}

}  // namespace lecternix::relay
