#include "support/free_ports.h"

#include <fstream>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lan/lan_http_server.h"

namespace lecternix::testing {

PortBlocker::PortBlocker(std::uint16_t port) : port_(port) {
    // Dual-stack where the machine has IPv6, so the port is taken on every address at once.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int bound = -1;
    if (fd_ >= 0) {
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd_, 4) != 0) release();
}

void PortBlocker::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The ports the kernel hands to outgoing connections, which tests running in parallel open by
// the thousand; a range inside it could be taken between its release and the server's bind.
std::pair<std::uint32_t, std::uint32_t> ephemeralPortRange() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    std::uint32_t low = 32768;
    std::uint32_t high = 60999;
    file >> low >> high;
    return {low, high};
}

}  // namespace

std::vector<PortBlocker> reserveFreeRange(std::size_t count) {
    const auto [low, high] = ephemeralPortRange();
    // Bases from 10000 up, outside the ephemeral range, so that only explicit binds compete.
    // Port 10080 is on the browsers' list of ports they refuse to load a page from (Chromium's
    // ERR_UNSAFE_PORT), and the browser tests open the receiver's page on these ports.
    constexpr std::uint32_t kBrowserRefusedPort = 10080;
    std::vector<std::uint32_t> bases;
    for (std::uint32_t base = 10000; base + count - 1 <= 65535; base += 1) {
        const bool outsideEphemeral = base + count - 1 < low || base > high;
        const bool browsable = base > kBrowserRefusedPort || base + count - 1 < kBrowserRefusedPort;
        if (outsideEphemeral && browsable) bases.push_back(base);
    }
    if (bases.empty()) return {};
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, bases.size() - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint32_t base = bases[pick(random)];
        std::vector<PortBlocker> range;
        for (std::size_t i = 0; i < count; ++i) {
            range.emplace_back(static_cast<std::uint16_t>(base + i));
            if (!range.back().holds()) break;
        }
        if (range.size() == count && range.back().holds()) return range;
    }
    return {};
}

std::uint16_t freeReceiverPort() {
    const std::vector<PortBlocker> range =
        reserveFreeRange(1 + LanHttpServer::kFurtherPortAttempts);
    return range.empty() ? 0 : range.front().port();
}

}  // namespace lecternix::testing
