/*
 * Works out which IPv4 address of this machine phones on the LAN should be given. The routing
 * table text yields the interface of the best default route, getifaddrs yields the address list,
 * and a selection over both picks one address. Parsing and selection work on their arguments
 * alone, while the readers touch the system and report a failed read as none. That stays distinct
 * from a successful read with no suitable address, which gives loopback; only the outermost call
 * merges the two.
 */
#include "lan/lan_address.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lan/lan_http_server.h"

namespace lecternix {

namespace {

constexpr std::string_view kLoopbackAddress = "127.0.0.1";

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

// Container, virtual machine, tunnel and VPN interfaces: phones on the LAN cannot reach them.
bool isVirtualInterface(std::string_view name) {
    // Names match by prefix, so "br-1a2b" is excluded here, while "br0" passes and then counts as
    // a LAN interface in isLanInterface.
    return startsWithAny(name, {"lo", "docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "tun",
                                "tap", "wg", "tailscale", "zt"});
}

bool isLanInterface(std::string_view name) {
    return startsWithAny(name, {"en", "eth", "wl", "bridge", "br"});
}

bool isUsable(const InterfaceAddress& entry) {
    return entry.up && entry.family == AddressFamily::IPv4 && !entry.address.empty() &&
           !startsWithAny(entry.address, {"127.", "169.254."}) && !isVirtualInterface(entry.name);
}

std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave i equal to begin, so they add no empty word.
        if (i > begin) words.push_back(line.substr(begin, i - begin));
    }
    return words;
}

// RTF_UP of <linux/route.h>: the route is usable.
constexpr std::uint64_t kRouteUp = 0x0001;

// The whole of `text` as an unsigned number in `base`; none for anything else.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base) {
    std::uint64_t value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is not a digit in the base, so "12x" reads as
    // 12 with last at the x; the end check rejects it. Empty text and overflow come back as
    // errors.
    if (error != std::errc() || last != text.data() + text.size()) return std::nullopt;
    return value;
}

// The file's bytes; "" when it is missing, none when it could not be opened for another reason.
std::optional<std::string> readFile(const char* path) {
    std::ifstream file(path);
    if (!file) {
        // A missing file counts as a table without routes, so the selection falls back to
        // interface names instead of failing.
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::string selectLanIPv4(const std::vector<InterfaceAddress>& entries,
                          std::string_view defaultRouteInterface) {
    if (!defaultRouteInterface.empty()) {
        for (const InterfaceAddress& entry : entries) {
            // An interface has one entry per address, so its IPv6 entry, for example, is passed
            // over and the search goes on to its IPv4 one.
            if (entry.name == defaultRouteInterface && isUsable(entry)) return entry.address;
        }
    }
    std::string candidate(kLoopbackAddress);
    for (const InterfaceAddress& entry : entries) {
        if (!isUsable(entry) || !isLanInterface(entry.name)) continue;
        // Later matches overwrite earlier ones: eth0 followed by wlan0 gives the address of wlan0,
        // unless en0 ends the search first.
        candidate = entry.address;
        if (entry.name == "en0") break;
    }
    return candidate;
}

std::optional<std::string> defaultRouteInterface(std::string_view procNetRoute) {
    std::vector<std::vector<std::string_view>> lines;
    for (std::size_t start = 0; start < procNetRoute.size();) {
        std::size_t end = procNetRoute.find('\n', start);
        if (end == std::string_view::npos) end = procNetRoute.size();
        lines.push_back(splitWords(procNetRoute.substr(start, end - start)));
        // For a last line without a newline, end is the text's size, so start lands past it and
        // the loop stops.
        start = end + 1;
    }
    if (lines.empty()) return std::nullopt;

    // The first line names the columns; the kernel has kept their order, but finding them by
    // name costs nothing.
    const std::vector<std::string_view>& header = lines.front();
    const auto columnOf = [&header](std::string_view name) {
        // A name that is not in the header gives header.size(), one past the last valid index.
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    const std::size_t ifaceColumn = columnOf("Iface");
    const std::size_t destinationColumn = columnOf("Destination");
    const std::size_t flagsColumn = columnOf("Flags");
    const std::size_t metricColumn = columnOf("Metric");
    const std::size_t maskColumn = columnOf("Mask");
    const std::size_t minimumWords =
        std::max({ifaceColumn, destinationColumn, flagsColumn, metricColumn, maskColumn}) + 1;
    // Catches a missing column: with 11 header words its index is 11, so minimumWords becomes 12
    // and exceeds 11. With every column found, the row check below keeps each index in range.
    if (minimumWords > header.size()) return std::nullopt;

    std::optional<std::string> best;
    std::uint64_t bestMetric = 0;
    for (std::size_t row = 1; row < lines.size(); ++row) {
        const std::vector<std::string_view>& words = lines[row];
        // A default route: destination 0.0.0.0 with mask 0.0.0.0, and up. A host route to
        // 0.0.0.0 or a route that is down carries no traffic.
        if (words.size() < minimumWords || words[destinationColumn] != "00000000" ||
            words[maskColumn] != "00000000") {
            continue;
        }
        // Flags are hexadecimal and the metric is decimal: "0003" has the lowest bit set, so that
        // route is up.
        const std::optional<std::uint64_t> flags = parseNumber(words[flagsColumn], 16);
        const std::optional<std::uint64_t> metric = parseNumber(words[metricColumn], 10);
        if (!flags || (*flags & kRouteUp) == 0 || !metric) continue;
        // With metrics 600, 100 and 100, the second route replaces the first and the third changes
        // nothing.
        if (!best || *metric < bestMetric) {
            // Copied into a string because the words are views into the caller's text.
            best = std::string(words[ifaceColumn]);
            bestMetric = *metric;
        }
    }
    return best;
}

std::optional<std::vector<InterfaceAddress>> readInterfaceAddresses() {
    std::vector<InterfaceAddress> entries;
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return std::nullopt;
    for (const ifaddrs* item = head; item != nullptr; item = item->ifa_next) {
        InterfaceAddress entry;
        entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
        entry.up = (item->ifa_flags & IFF_UP) != 0;
        // getifaddrs may list an interface without an address; its entry keeps the family Other
        // and an empty address, which isUsable rejects.
        if (item->ifa_addr != nullptr) {
            const int family = item->ifa_addr->sa_family;
            entry.family = family == AF_INET    ? AddressFamily::IPv4
                           : family == AF_INET6 ? AddressFamily::IPv6
                                                : AddressFamily::Other;
            if (entry.family != AddressFamily::Other) {
                const socklen_t length =
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                char host[NI_MAXHOST] = {};
                // NI_NUMERICHOST asks for the numeric text, so no name lookup takes place. On
                // failure the address stays empty.
                if (getnameinfo(item->ifa_addr, length, host, sizeof host, nullptr, 0,
                                NI_NUMERICHOST) == 0) {
                    entry.address = host;
                }
            }
        }
        entries.push_back(std::move(entry));
    }
    // The entries hold their own copies of names and addresses, so the list can be freed here.
    freeifaddrs(head);
    return entries;
}

std::optional<std::string> readPrimaryLanIPv4() {
    const std::optional<std::string> routes = readFile("/proc/net/route");
    if (!routes) return std::nullopt;
    const std::optional<std::vector<InterfaceAddress>> entries = readInterfaceAddresses();
    if (!entries) return std::nullopt;
    // Without a default route the name is empty, which makes selectLanIPv4 skip its first pass.
    return selectLanIPv4(*entries, defaultRouteInterface(*routes).value_or(""));
}

std::string primaryLanIPv4() {
    return readPrimaryLanIPv4().value_or(std::string(kLoopbackAddress));
}

}  // namespace lecternix
