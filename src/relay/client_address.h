#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lecternix::relay {

// An IPv4 or IPv6 network ("10.0.0.0/8", "::1/128", or one address alone for its full length).
// IPv4-mapped IPv6 addresses match the IPv4 networks.
class AddressRange {
public:
    // None when `text` is not an address with an optional prefix length in range.
    static std::optional<AddressRange> parse(std::string_view text);
    bool contains(std::string_view address) const;

private:
    std::array<unsigned char, 16> bytes_{};
    unsigned prefixBits_ = 0;  // counted in the 16-byte (IPv4-mapped) form
};

// The address in one X-Forwarded-For hop, without port or brackets: "192.0.2.7",
// "192.0.2.7:5678", "2001:db8::1", "[2001:db8::1]" and "[2001:db8::1]:443" name an address; none
// for anything else (such as "unknown" or an obfuscated name).
std::optional<std::string_view> hopAddress(std::string_view hop);

// The key the limits count an address under: an IPv4 address as itself ("192.0.2.7", also from
// its IPv4-mapped IPv6 form), an IPv6 address as its /64 network ("2001:db8:0:1::/64"), since
// one subscriber holds a whole /64. Text that is no address is returned unchanged.
std::string limitKeyOf(std::string_view address);

// True when `address` lies in one of `ranges`.
bool inAnyRange(const std::vector<AddressRange>& ranges, std::string_view address);

// The limit key (limitKeyOf) of the client behind a request. `peer` is the socket's remote
// address; `forwardedFor` holds every X-Forwarded-For field of the request joined in order with
// commas. When `peer` lies in one of `trustedProxies`, the client is the rightmost hop that is
// not itself a trusted proxy: hops to its left were written by the client and are not believed.
// A hop that names no address ends the walk at the last trusted hop.
std::string clientAddressOf(std::string_view peer, std::optional<std::string_view> forwardedFor,
                            const std::vector<AddressRange>& trustedProxies);

}  // namespace lecternix::relay
