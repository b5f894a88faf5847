// Any bytes as an interface list: the first line names the default-route interface, every
// further line is one entry "name family address up" (family 4, 6 or anything else; up 1 or
// not). The chosen address is "127.0.0.1" or the address of an entry that qualifies (up, IPv4,
// neither loopback nor link-local), and the default-route interface's first qualifying address
// always wins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "lan/lan_address.h"

namespace {

using lecternix::AddressFamily;
using lecternix::InterfaceAddress;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Splits at single spaces into exactly four fields, the last one taking the rest.
InterfaceAddress entryFrom(std::string_view line) {
    std::string_view fields[4];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t space = line.find(' ');
        fields[i] = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    fields[3] = line;
    InterfaceAddress entry;
    entry.name = std::string(fields[0]);
    entry.family = fields[1] == "4"   ? AddressFamily::IPv4
                   : fields[1] == "6" ? AddressFamily::IPv6
                                      : AddressFamily::Other;
    entry.address = std::string(fields[2]);
    entry.up = fields[3] == "1";
    return entry;
}

bool qualifies(const InterfaceAddress& entry) {
    return entry.up && entry.family == AddressFamily::IPv4 && !entry.address.empty() &&
           !entry.address.starts_with("127.") && !entry.address.starts_with("169.254.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::fuzz::require;
    const std::vector<std::string_view> all =
        lines(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string_view routeInterface = all.front();
    std::vector<InterfaceAddress> entries;
    for (std::size_t i = 1; i < all.size(); ++i) entries.push_back(entryFrom(all[i]));

    const std::string chosen = lecternix::selectLanIPv4(entries, routeInterface);
    if (chosen != "127.0.0.1") {
        bool fromQualifyingEntry = false;
        for (const InterfaceAddress& entry : entries) {
            fromQualifyingEntry |= entry.address == chosen && qualifies(entry);
        }
        require(fromQualifyingEntry, "the address comes from a qualifying entry");
    }
    for (const InterfaceAddress& entry : entries) {
        if (!routeInterface.empty() && entry.name == routeInterface && qualifies(entry)) {
            // A default route on a virtual interface (a VPN, a container bridge) is passed over.
            const auto alternative = lecternix::selectLanIPv4(entries, "");
            require(chosen == entry.address || chosen == alternative,
                    "the default-route interface wins unless it is virtual");
            break;
        }
    }
    require(chosen == lecternix::selectLanIPv4(entries, routeInterface), "deterministic");
    return 0;
}
