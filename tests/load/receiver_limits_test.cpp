// The receiver process under users' limits: more idle connections than its soft limit of 1024
// descriptors allows, and a machine on which IPv6 sockets cannot be made. The receiver runs
// headless with the XTest keyboard under the test's own Xvfb, on a free port range.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.h"
#include "net_test_support.h"
#include "support/child_process.h"
#include "support/free_ports.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kUsersDescriptorLimit = 1024;
// The receiver's own read time-out (LanHttpServer::kReadTimeout).
constexpr auto kReceiverReadTimeout = 10s;

using test_support::ChildOptions;
using test_support::ChildProcess;

// The receiver, headless with the XTest keyboard on `port`, started with `options`; ended when
// the object goes.
std::optional<ChildProcess> startReceiver(std::uint16_t port, ChildOptions options) {
    return ChildProcess::start({std::getenv("LECTERNIX_RECEIVER"), "--headless", "--keyboard",
                                "xtest", "--port", std::to_string(port)},
                               std::move(options));
}

// Idle connections to 127.0.0.1:`port` held open by a child process of its own, so that this
// process needs no more descriptors than a user has; closed when the object goes.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, std::size_t count) {
        int report[2];
        int release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            std::vector<load::ClientSocket> sockets;
            while (sockets.size() < count) {
                load::ClientSocket socket = load::connectLoopback(port);
                if (!socket.valid()) break;
                sockets.push_back(std::move(socket));
            }
            const std::size_t opened = sockets.size();
            (void)!::write(report[1], &opened, sizeof opened);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        pollfd item{report[0], POLLIN, 0};
        if (::poll(&item, 1, 30000) > 0) (void)!::read(report[0], &opened_, sizeof opened_);
        ::close(report[0]);
    }

    ~IdleConnections() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    std::size_t opened() const { return opened_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::size_t opened_ = 0;
};

struct PairingLink {
    std::uint16_t port = 0;
    std::string token;
};

std::optional<PairingLink> parseLink(const std::string& line) {
    static const std::regex pattern(
        R"(^LAN pairing link: http://[0-9.]+:(\d+)/\?k=([a-z2-9]{8})$)");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) return std::nullopt;
    return PairingLink{static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

class ReceiverLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("LECTERNIX_RECEIVER") == nullptr || std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs LECTERNIX_RECEIVER and a display (run through CTest)";
        }
        firstPort_ = testing::freeReceiverPort();
        ASSERT_NE(firstPort_, 0);
    }

    std::uint16_t firstPort_ = 0;
};

std::string commandRequest(const PairingLink& link) {
    return "POST /api/lan-cmd?k=" + link.token + "&cmd=next HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(ReceiverLimitsTest, MoreIdleConnectionsThanDescriptorsPauseAcceptingAndKeepThePort) {
    std::optional<ChildProcess> receiver =
        startReceiver(firstPort_, {.descriptorLimit = kUsersDescriptorLimit});
    ASSERT_TRUE(receiver);
    const std::optional<std::string> line = receiver->waitForLine("LAN pairing link: ", 20s);
    ASSERT_TRUE(line);
    const std::optional<PairingLink> link = parseLink(*line);
    ASSERT_TRUE(link) << *line;

    const auto firstConnect = std::chrono::steady_clock::now();
    IdleConnections first(link->port, 550);
    IdleConnections second(link->port, 550);
    ASSERT_EQ(first.opened() + second.opened(), 1100u);

    // Out of descriptors the receiver cannot take this one yet; once the read time-out has
    // closed the idle connections it holds, the same port answers again.
    std::this_thread::sleep_until(firstConnect + kReceiverReadTimeout + 1s);
    const std::optional<std::string> answer =
        load::exchange(link->port, commandRequest(*link), 10s);
    ASSERT_TRUE(answer) << "the port no longer answers after running out of descriptors";
    EXPECT_EQ(load::statusOf(*answer), "200 OK");
    EXPECT_EQ(receiver->waitForLine("LAN pairing link: ", 0ms), std::nullopt)
        << "the receiver moved to another port";
}

TEST_F(ReceiverLimitsTest, WithoutIPv6TheReceiverListensOnIPv4AndPrintsItsLink) {
    const char* shim = std::getenv("LECTERNIX_NO_IPV6_SHIM");
    ASSERT_NE(shim, nullptr);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    // The preloaded shim comes before a sanitizer's runtime; that order is fine for it.
    std::optional<ChildProcess> receiver = startReceiver(
        firstPort_,
        {.environment = {std::string("LD_PRELOAD=") + shim, std::string("ASAN_OPTIONS=") +
                                                                (asanOptions ? asanOptions : "") +
                                                                ":verify_asan_link_order=0"}});
    ASSERT_TRUE(receiver);
    const std::optional<std::string> line = receiver->waitForLine("LAN pairing link: ", 20s);
    ASSERT_TRUE(line) << "no listener started without IPv6";
    const std::optional<PairingLink> link = parseLink(*line);
    ASSERT_TRUE(link) << *line;
    EXPECT_EQ(link->port, firstPort_);
    const std::optional<std::string> answer =
        load::exchange(link->port, commandRequest(*link), 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(load::statusOf(*answer), "200 OK");
}

}  // namespace
}  // namespace lecternix
