#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lecternix {

enum class AddressFamily { IPv4, IPv6, Other };

// One entry of the machine's interface address list, in the form the selection needs.
struct InterfaceAddress {
    std::string name;  // interface name, e.g. "eth0"
    AddressFamily family = AddressFamily::Other;
    std::string address;  // numeric host text, e.g. "192.168.1.20"; empty when unknown
    bool up = false;      // the interface is up
};

// Picks the IPv4 address phones should use from `entries` (in list order), or "127.0.0.1" when
// none qualifies. Only entries of an up interface with an IPv4 address that is neither loopback
// (127.) nor link-local (169.254.) count, and never a virtual interface (docker*, br-*, veth*,
// virbr*, vmnet*, vboxnet*, tun*, tap*, wg*, tailscale*, zt*, lo*). The interface named
// `defaultRouteInterface` wins outright with its first such address; then the first address on
// "en0"; then the last one on an interface whose name begins with "en", "eth", "wl", "bridge" or
// "br". Pure.
std::string selectLanIPv4(const std::vector<InterfaceAddress>& entries,
                          std::string_view defaultRouteInterface);

// The interface of the lowest-metric IPv4 default route in the text of /proc/net/route (a row
// with destination and mask 00000000 and the RTF_UP bit 0x1 in its hexadecimal flags), the first
// listed among equals; none when the text has no such route. Lines that do not parse are
// skipped. Pure.
std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute);

// The machine's interface addresses from getifaddrs(3), in its order; none when it fails (out of
// descriptors or memory).
std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses();

// The IPv4 address phones should use (selectLanIPv4 over this machine's interfaces and default
// route); none when the interfaces or routes could not be read (out of descriptors, say), so
// that a caller can keep the address it has.
std::optional<std::string> readPrimaryLanIPv4();

// As `readPrimaryLanIPv4`, with "127.0.0.1" where that gives none.
std::string primaryLanIPv4();

}  // namespace lecternix
