/*
 * Decides when a connection may stop reading, from the bytes received so far. It looks for the
 * blank line that ends the head, then for a usable Content-Length among the header lines, and
 * compares that with the body bytes present. Nothing is remembered between calls, so each call
 * scans from the start.
 */
#include "lan/request_framing.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "text/text_checks.h"

namespace lecternix {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineBreak = "\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The Content-Length of `head` (the lines after the request line, without the blank line):
// none when it has no such field, when a value is not all digits, or when two values differ.
std::optional<std::uint64_t> contentLength(std::string_view head) {
    std::optional<std::uint64_t> length;
    // Starting at the first line break skips the request line; a head with no line break has no
    // fields.
    std::size_t start = head.find(kLineBreak);
    while (start != std::string_view::npos) {
        start += kLineBreak.size();
        const std::size_t end = head.find(kLineBreak, start);
        // On the last line `end` is npos, and substr cuts the oversized count to what remains.
        const std::string_view line = head.substr(start, end - start);
        start = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !equalsIgnoringCase(line.substr(0, colon), "Content-Length")) {
            continue;
        }
        const std::string_view value = trimmed(line.substr(colon + 1));
        std::uint64_t parsed = 0;
        const auto [rest, error] =
            std::from_chars(value.data(), value.data() + value.size(), parsed);
        // Rejects signs, trailing text such as "12a", and values too large for 64 bits. Repeated
        // fields pass only when they agree.
        if (value.empty() || error != std::errc() || rest != value.data() + value.size() ||
            (length && *length != parsed)) {
            return std::nullopt;
        }
        length = parsed;
    }
    return length;
}

}  // namespace

bool isCompleteRequest(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() >= maxBytes) return true;
    const std::size_t headEnd = bytes.find(kHeadEnd);
    if (headEnd == std::string_view::npos) return false;
    const std::optional<std::uint64_t> length = contentLength(bytes.substr(0, headEnd));
    // A missing or unusable length ends the request at the head. Otherwise, a 100-byte head with
    // length 20 is complete at 124 bytes, counting the 4 of the blank line.
    return !length || bytes.size() - headEnd - kHeadEnd.size() >= *length;
}

}  // namespace lecternix
