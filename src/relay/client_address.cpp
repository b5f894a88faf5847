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
    range.prefixBits_ = bits + (128 - width);
    return range;
}

bool AddressRange::contains(std::string_view address) const {
    const std::optional<Parsed> parsed = parseAddress(address);
    if (!parsed) return false;
    for (unsigned bit = 0; bit < prefixBits_; ++bit) {
        const unsigned mask = 0x80U >> (bit % 8);
        if ((parsed->bytes[bit / 8] & mask) != (bytes_[bit / 8] & mask)) return false;
    }
    return true;
}

std::string clientAddressOf(std::string_view peer, std::optional<std::string_view> forwardedFor,
                            const std::vector<AddressRange>& trustedProxies) {
    const auto trusted = [&](std::string_view address) {
        return std::any_of(trustedProxies.begin(), trustedProxies.end(),
                           [&](const AddressRange& range) { return range.contains(address); });
    };
    if (!forwardedFor || !trusted(peer)) return std::string(peer);
    std::string_view hops = *forwardedFor;
    std::string_view client = peer;
    while (!hops.empty()) {
        const std::size_t comma = hops.rfind(',');
        const std::string_view hop =
            trimmed(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
        hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
        if (!parseAddress(hop)) break;
        client = hop;
        if (!trusted(hop)) break;
    }
    return std::string(client);
}

}  // namespace lecternix::relay
