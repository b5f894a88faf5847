/*
 * Works out which address a request counts as coming from when proxies may stand in between, and
 * turns it into a text key. Addresses are parsed into one 16-byte form, so IPv4 and IPv6 go
 * through the same bit comparison. The peer's address stands unless it lies in a trusted range;
 * only then is the forwarded list walked, from its right end, each hop losing brackets and port
 * before it is tested. The key step comes last and returns text that does not parse unchanged.
 */
#include "relay/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "text/text_checks.h"

namespace lecternix::relay {

namespace {

// `text` as 16 bytes (IPv4 in its IPv4-mapped IPv6 form) and whether it was IPv4.
struct Parsed {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

std::optional<Parsed> parseAddress(std::string_view text) {
    // The strict bound leaves at least one zero byte in the buffer, which inet_pton needs as
    // terminator.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    Parsed parsed;
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        parsed.bytes[10] = 0xff;
        parsed.bytes[11] = 0xff;
        std::memcpy(parsed.bytes.data() + 12, &v4, 4);
        parsed.v4 = true;
        return parsed;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(parsed.bytes.data(), &v6, 16);
        return parsed;
    }
    return std::nullopt;
}

// ":PORT" with PORT a decimal number from 0 to 65535.
bool validPort(std::string_view text) {
    // For an unsigned, from_chars takes no sign or space, and the end check refuses trailing text;
    // 70000 parses but fails the 65535 bound.
    if (text.size() < 2 || text.front() != ':') return false;
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

}  // namespace

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::optional<Parsed> address = parseAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    const unsigned width = address->v4 ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            bits > width) {
            return std::nullopt;
        }
    }
    AddressRange range;
    range.bytes_ = address->bytes;
    // Counted over the 16-byte form: an IPv4 /8 becomes 8 + 96 = 104 bits, while an IPv6 length
    // stays as it is.
    range.prefixBits_ = bits + (128 - width);
    return range;
}

bool AddressRange::contains(std::string_view address) const {
    const std::optional<Parsed> parsed = parseAddress(address);
    if (!parsed) return false;
    // Bits run from the top of each byte: bit 10 is mask 0x20 of byte 1. A length of 0 matches any
    // address that parses.
    for (unsigned bit = 0; bit < prefixBits_; ++bit) {
        const unsigned mask = 0x80U >> (bit % 8);
        if ((parsed->bytes[bit / 8] & mask) != (bytes_[bit / 8] & mask)) return false;
    }
    return true;
}

std::optional<std::string_view> hopAddress(std::string_view hop) {
    if (!hop.empty() && hop.front() == '[') {
        const std::size_t close = hop.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = hop.substr(close + 1);
        if (!rest.empty() && !validPort(rest)) return std::nullopt;
        hop = hop.substr(1, close - 1);
        const std::optional<Parsed> parsed = parseAddress(hop);
        if (!parsed || parsed->v4) return std::nullopt;
        return hop;
    }
    const std::size_t colon = hop.find(':');
    // Exactly one colon means IPv4 with a port; with more, the text is tried as bare IPv6, whose
    // last group must not be taken for a port.
    if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
        if (!validPort(hop.substr(colon))) return std::nullopt;
        hop = hop.substr(0, colon);
        const std::optional<Parsed> parsed = parseAddress(hop);
        if (!parsed || !parsed->v4) return std::nullopt;
        return hop;
    }
    if (!parseAddress(hop)) return std::nullopt;
    return hop;
}

std::string limitKeyOf(std::string_view address) {
    std::optional<Parsed> parsed = parseAddress(address);
    // Dotted-quad text that inet_pton takes is already in its one form (no leading zeros).
    if (!parsed || parsed->v4) return std::string(address);
    char text[INET6_ADDRSTRLEN] = {};
    constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                             0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address gets the same key as its plain IPv4 form.
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), parsed->bytes.begin())) {
        ::inet_ntop(AF_INET, parsed->bytes.data() + 12, text, sizeof text);
        return text;
    }
    // Clearing the low 64 bits gives all addresses of one /64 network the same key.
    std::fill(parsed->bytes.begin() + 8, parsed->bytes.end(), 0);
    ::inet_ntop(AF_INET6, parsed->bytes.data(), text, sizeof text);
    return std::string(text) + "/64";
}

bool inAnyRange(const std::vector<AddressRange>& ranges, std::string_view address) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const AddressRange& range) { return range.contains(address); });
}

std::string clientAddressOf(std::string_view peer, std::optional<std::string_view> forwardedFor,
                            const std::vector<AddressRange>& trustedProxies) {
    std::string_view client = peer;
    if (forwardedFor && inAnyRange(trustedProxies, peer)) {
        std::string_view hops = *forwardedFor;
        // With "A, B, P" and only P trusted, client becomes P, then B, and the walk stops, so A is
        // never read. If every hop is trusted, the leftmost remains.
        while (!hops.empty()) {
            const std::size_t comma = hops.rfind(',');
            const std::string_view hop =
                trimmed(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
            hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
            const std::optional<std::string_view> address = hopAddress(hop);
            // An unreadable hop ends the walk with the last good address, at first the peer
            // itself.
            if (!address) break;
            client = *address;
            if (!inAnyRange(trustedProxies, client)) break;
        }
    }
    return limitKeyOf(client);
}

}  // namespace lecternix::relay
