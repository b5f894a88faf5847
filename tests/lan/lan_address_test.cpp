/*
 * Checks how the address offered to phones is found. Table-driven tests feed made-up interface
 * lists to selectLanIPv4() and made-up route tables to defaultRouteInterface(), whose answer is
 * the kind of interface name the selection takes as its second argument. A last test runs the real
 * lookup on the current machine and compares its answer with the interfaces read there, so it
 * checks properties rather than a fixed address.
 */
#include "lan/lan_address.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_http_server.h"

namespace lecternix {
namespace {

// Entries are up unless a case says otherwise, so a rejected entry in the tables is normally
// rejected for its name or address, not for its state.
InterfaceAddress v4(std::string name, std::string address, bool up = true) {
    return {std::move(name), AddressFamily::IPv4, std::move(address), up};
}

// These entries are up throughout, so an IPv6 address that loses does so because of its family
// alone.
InterfaceAddress v6(std::string name, std::string address) {
    return {std::move(name), AddressFamily::IPv6, std::move(address), true};
}

// The order of entries is part of the input, since the selection depends on it. The name is shown
// on failure through SCOPED_TRACE.
struct SelectionCase {
    const char* name;
    std::vector<InterfaceAddress> entries;
    const char* defaultRoute;
    const char* expected;
};

TEST(LanAddressSelection, PicksTheAddressPhonesShouldUse) {
    const std::vector<SelectionCase> cases{
        {"no interfaces at all", {}, "", "127.0.0.1"},
        {"loopback only", {v4("lo0", "127.0.0.1"), v4("lo", "127.0.0.1")}, "", "127.0.0.1"},
        {"en0 with only a link-local address", {v4("en0", "169.254.3.4")}, "", "127.0.0.1"},
        {"en0 link-local but another en interface usable",
         {v4("en0", "169.254.3.4"), v4("en1", "192.168.1.5")},
         "",
         "192.168.1.5"},
        {"link-local only everywhere",
         {v4("eth0", "169.254.10.1"), v4("wlan0", "169.254.7.7")},
         "eth0",
         "127.0.0.1"},
        {"en1 before en0: en0 wins",
         {v4("en1", "192.168.1.5"), v4("en0", "10.0.0.2")},
         "",
         "10.0.0.2"},
        {"en0 before bridge100: the walk ends at en0",
         {v4("en0", "10.0.0.2"), v4("bridge100", "192.168.2.1")},
         "",
         "10.0.0.2"},
        {"no en0: the last qualifying address wins",
         {v4("en1", "192.168.1.5"), v4("bridge100", "192.168.2.1")},
         "",
         "192.168.2.1"},
        {"en10 and enp3s0 count as en but not as en0",
         {v4("en10", "10.1.1.1"), v4("enp3s0", "10.2.2.2")},
         "",
         "10.2.2.2"},
        {"IPv6 addresses are never chosen",
         {v4("eth0", "192.168.1.9"), v6("eth0", "fe80::1"), v6("wlan0", "2001:db8::5")},
         "",
         "192.168.1.9"},
        {"other names are never used",
         {v4("utun0", "10.8.0.1"), v4("awdl0", "10.9.0.1"), v4("ppp0", "10.7.0.1")},
         "",
         "127.0.0.1"},
        {"the default-route interface wins outright",
         {v4("wlan0", "192.168.1.30"), v4("eth0", "10.0.0.7"), v4("eth1", "172.20.0.3")},
         "eth0",
         "10.0.0.7"},
        {"the default route beats en0",
         {v4("en0", "10.0.0.2"), v4("wlp2s0", "192.168.1.30")},
         "wlp2s0",
         "192.168.1.30"},
        {"a default-route interface with another name counts",
         {v4("eth0", "10.0.0.7"), v4("usb0", "192.168.42.5")},
         "usb0",
         "192.168.42.5"},
        {"a default-route interface without a usable address falls back",
         {v4("eth0", "169.254.0.9"), v4("wlan0", "192.168.1.30")},
         "eth0",
         "192.168.1.30"},
        {"docker0 and virbr0 are never chosen",
         {v4("eth0", "192.168.1.9"), v4("docker0", "172.17.0.1"), v4("virbr0", "192.168.122.1")},
         "",
         "192.168.1.9"},
        {"virtual interfaces lose even on the default route",
         {v4("wlan0", "192.168.1.30"), v4("tun0", "10.8.0.2"), v4("wg0", "10.6.0.2"),
          v4("br-5f3a", "172.18.0.1"), v4("veth12", "172.18.0.5"), v4("tailscale0", "100.64.0.3"),
          v4("zt0", "10.147.17.4"), v4("vboxnet0", "192.168.56.1"), v4("vmnet8", "172.16.5.1"),
          v4("tap0", "10.10.0.1")},
         "tun0",
         "192.168.1.30"},
        {"a bridge other than a container bridge counts",
         {v4("br0", "192.168.1.40"), v4("br-abc", "172.19.0.1")},
         "",
         "192.168.1.40"},
        {"an interface that is down is never chosen",
         {v4("eth0", "192.168.1.9"), v4("wlan0", "10.0.0.50", false)},
         "wlan0",
         "192.168.1.9"},
        {"an entry without an address is skipped",
         {v4("eth0", "192.168.1.9"), v4("eth1", "")},
         "",
         "192.168.1.9"},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Falling back is an ordinary result: an empty list and a list without a usable entry both
        // give the loopback address.
        EXPECT_EQ(selectLanIPv4(c.entries, c.defaultRoute), c.expected);
    }
}

// The column header of Linux's /proc/net/route. Fields are separated by tabs, but Gateway has a
// trailing space and Mask is followed by two tabs, so the header does not split into the same
// fields as the data lines.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRouteInterface, IsTheLowestMetricDefaultRouteOfTheRouteTable) {
    const struct {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    } cases[] = {
        {"one default route",
         std::string(kRouteHeader) +
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"the lower metric wins, wherever it is listed",
         std::string(kRouteHeader) +
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
             "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
             "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"equal metrics: the first listed",
         std::string(kRouteHeader) +
             "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
             "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"no default route",
         std::string(kRouteHeader) +
             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         std::nullopt},
        {"malformed lines are skipped",
         std::string(kRouteHeader) + "eth9\t00000000\n" +
             "eth8\t00000000\t0101A8C0\t0003\t0\t0\tmany\t00000000\t0\t0\t0\n" +
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0",
         "eth0"},
        {"a host route to 0.0.0.0 is no default route",
         std::string(kRouteHeader) +
             "eth1\t00000000\t0101A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n"
             "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"a route that is down is skipped, however low its metric",
         std::string(kRouteHeader) +
             "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
             "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"flags are hexadecimal: 0x0011 has the up bit, 0x0010 has not",
         std::string(kRouteHeader) +
             "eth2\t00000000\t0101A8C0\t0010\t0\t0\t0\t00000000\t0\t0\t0\n"
             "eth1\t00000000\t0101A8C0\t0011\t0\t0\t5\t00000000\t0\t0\t0\n"
             "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"flags that do not parse are skipped",
         std::string(kRouteHeader) + "eth1\t00000000\t0101A8C0\tup\t0\t0\t0\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"only down default routes",
         std::string(kRouteHeader) +
             "eth0\t00000000\t0101A8C0\t0000\t0\t0\t100\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"empty text", "", std::nullopt},
        {"no header line", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first line is taken as the header whatever it holds, which is why a table with just
        // a route line yields nullopt.
        EXPECT_EQ(defaultRouteInterface(c.table), c.expected);
    }
}

// The reader and the selection together on this machine: whatever the interfaces are, the
// answer is a dotted IPv4 address that is not link-local.
TEST(PrimaryLanIPv4, IsAnIPv4AddressOfThisMachine) {
    // Uses the machine's real interfaces, so the checks below must hold on a host with no network
    // as well as on one with several.
    const std::string address = LanHttpServer::primaryLanIPv4();
    EXPECT_FALSE(address.starts_with("169.254."));
    // Checks the shape only: digits and exactly three dots. That the value is a real address
    // follows from finding it among the interfaces below.
    int dots = 0;
    for (char c : address) {
        if (c == '.')
            ++dots;
        else
            EXPECT_TRUE(c >= '0' && c <= '9') << address;
    }
    EXPECT_EQ(dots, 3) << address;
    // Loopback is accepted without a look at the list, because it is the fallback when no
    // interface qualifies.
    bool seen = address == "127.0.0.1";
    // This read comes after the address was chosen, so the test relies on the machine's addresses
    // staying the same in between.
    const std::optional<std::vector<InterfaceAddress>> entries = readInterfaceAddresses();
    // Must be an ASSERT, because the loop dereferences the optional.
    ASSERT_TRUE(entries.has_value());
    for (const InterfaceAddress& entry : *entries) {
        if (entry.family == AddressFamily::IPv4 && entry.address == address) seen = true;
    }
    EXPECT_TRUE(seen) << address;
}

}  // namespace
}  // namespace lecternix
