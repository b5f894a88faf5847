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
#include "support/free_ports.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kUsersDescriptorLimit = 1024;
// The receiver's own read time-out (LanHttpServer::kReadTimeout).
constexpr auto kReceiverReadTimeout = 10s;

// The receiver started with `extraEnvironment` and, when given, a lowered soft limit on open
// files; ended with SIGTERM when the object goes.
class ReceiverProcess {
public:
    ReceiverProcess(std::uint16_t port, const std::vector<std::string>& extraEnvironment,
                    std::optional<rlim_t> descriptorLimit) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string portText = std::to_string(port);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            if (descriptorLimit) {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = std::min(*descriptorLimit, limit.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            for (const std::string& entry : extraEnvironment)
                ::putenv(const_cast<char*>(entry.c_str()));
            const char* receiver = std::getenv("LECTERNIX_RECEIVER");
            ::execl(receiver, receiver, "--headless", "--keyboard", "xtest", "--port",
                    portText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }

    ~ReceiverProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    // The first stdout line that starts with `prefix`, or none within `timeout`.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t end;
            while ((end = buffered_.find('\n')) != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                if (line.starts_with(prefix)) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd item{out_, POLLIN, 0};
            if (::poll(&item, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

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
    ReceiverProcess receiver(firstPort_, {}, kUsersDescriptorLimit);
    const std::optional<std::string> line = receiver.waitForLine("LAN pairing link: ", 20s);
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
    EXPECT_EQ(receiver.waitForLine("LAN pairing link: ", 0ms), std::nullopt)
        << "the receiver moved to another port";
}

TEST_F(ReceiverLimitsTest, WithoutIPv6TheReceiverListensOnIPv4AndPrintsItsLink) {
    const char* shim = std::getenv("LECTERNIX_NO_IPV6_SHIM");
    ASSERT_NE(shim, nullptr);
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    // The preloaded shim comes before a sanitizer's runtime; that order is fine for it.
    ReceiverProcess receiver(firstPort_,
                             {std::string("LD_PRELOAD=") + shim,
                              std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") +
                                  ":verify_asan_link_order=0"},
                             std::nullopt);
    const std::optional<std::string> line = receiver.waitForLine("LAN pairing link: ", 20s);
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
