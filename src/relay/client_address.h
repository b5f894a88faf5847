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

// The address the rate limits count for a request: `peer` (the socket's remote address), or,
// when `peer` lies in one of `trustedProxies`, the rightmost address of `forwardedFor` that is
// not itself a trusted proxy. A malformed header falls back to the last trusted hop.
std::string clientAddressOf(std::string_view peer, std::optional<std::string_view> forwardedFor,
                            const std::vector<AddressRange>& trustedProxies);

}  // namespace lecternix::relay
