// The LAN server on real loopback sockets under load: many concurrent clients, many idle
// connections, a request trickled one byte at a time, and ten thousand connections in a row.
// Every loop is bounded in count and in time; the servers listen on ports the system picks.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command.h"
#include "lan/handset_page.h"
#include "lan/lan_http_server.h"
#include "lan_harness.h"
#include "loopback_client.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;
using load::ClientSocket;
using load::connectLoopback;
using load::exchange;
using load::statusOf;

// The body after the head, or none without a complete head.
std::optional<std::string> bodyOf(const std::string& response) {
    const std::size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    return response.substr(headEnd + 4);
}

class LanLoadTest : public ::testing::Test {
protected:
    void startServer(std::chrono::milliseconds readTimeout = LanHttpServer::kReadTimeout) {
        harness_ = std::make_unique<load::LanHarness>(readTimeout);
        ASSERT_NE(harness_->port(), 0) << "the listener never became ready";
        port_ = harness_->port();
    }

    std::string commandRequest(std::string_view command) const {
        return harness_->commandRequest(command);
    }
    std::string token() const { return harness_->token(); }
    load::PumpedMainThread& mainThread() { return harness_->mainThread(); }
    std::map<std::string, std::size_t>& dispatched() { return harness_->dispatched(); }
    std::size_t dispatchedTotal() const { return harness_->dispatchedTotal(); }

    // Runs `client` on a thread of its own while this thread runs the main thread's tasks, as
    // the receiver's main thread would: a command is answered only once it has been dispatched.
    // `client` must end by itself (its reads are bounded).
    template <typename Client>
    auto whilePumping(Client client) {
        auto result = std::async(std::launch::async, std::move(client));
        const auto ready = [&result] {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        while (!ready()) mainThread().pumpUntil(ready, std::chrono::milliseconds(5));
        return result.get();
    }

    std::unique_ptr<load::LanHarness> harness_;
    std::uint16_t port_ = 0;
};

TEST_F(LanLoadTest, SixtyFourClientsHaveEveryCommandAnsweredAndDispatchedExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    constexpr std::size_t kClients = 64;
    constexpr std::size_t kCommands = 2000;

    std::map<std::string, std::size_t> sent;
    std::vector<std::string> requests(kCommands);
    for (std::size_t i = 0; i < kCommands; ++i) {
        const std::string name(commandName(kAllCommands[i % kAllCommands.size()]));
        requests[i] = commandRequest(name);
        ++sent[name];
    }

    std::atomic<std::size_t> answered{0};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (std::size_t client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            for (std::size_t i = client; i < kCommands; i += kClients) {
                const std::string name(commandName(kAllCommands[i % kAllCommands.size()]));
                const std::optional<std::string> response = exchange(port_, requests[i], 10s);
                const std::string expectedBody =
                    R"({"ok":true,"cmd":")" + name + R"(","pressed":true})";
                if (response && statusOf(*response) == "200 OK" &&
                    bodyOf(*response) == expectedBody) {
                    answered.fetch_add(1);
                } else {
                    std::lock_guard lock(failureMutex);
                    failures.push_back("request " + std::to_string(i) + ": " +
                                       (response ? response->substr(0, 40) : "no answer"));
                }
            }
        });
    }
    // The test's thread is the main thread: it dispatches while the clients run.
    mainThread().pumpUntil([&] { return dispatchedTotal() >= kCommands; }, 60s);
    for (std::thread& client : clients) client.join();
    // Anything handed over twice would arrive shortly after the last expected one.
    mainThread().pumpFor(300ms);

    EXPECT_EQ(answered.load(), kCommands);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_EQ(dispatched(), sent);
}

TEST_F(LanLoadTest, ThousandIdleConnectionsNeitherBlockACommandNorOutliveTheReadTimeout) {
    constexpr std::size_t kIdle = 1000;
    constexpr auto kReadTimeout = 4000ms;
    // Both ends of every idle connection live in this process, which a receiver alone never
    // needs; receiver_limits_test runs the receiver under a user's limit of 1024 instead.
    ASSERT_GE(load::raiseOpenFileLimit(2 * kIdle + 512), 2 * kIdle + 512)
        << "the hard limit on open files is too low for this test";
    ASSERT_NO_FATAL_FAILURE(startServer(kReadTimeout));

    const auto firstConnect = std::chrono::steady_clock::now();
    std::vector<ClientSocket> idle;
    idle.reserve(kIdle);
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(connectLoopback(port_));
        ASSERT_TRUE(idle.back().valid()) << "connect " << i << " failed";
    }

    // A command sent while the server is still accepting the burst, then one once every idle
    // connection has been accepted and waits for its read.
    const auto timedCommand = [this](const char* when) {
        const auto sentAt = std::chrono::steady_clock::now();
        std::optional<std::string> response =
            whilePumping([this] { return exchange(port_, commandRequest("next"), 2s); });
        const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - sentAt);
        std::printf("command %s: answered in %lld us\n", when,
                    static_cast<long long>(latency.count()));
        RecordProperty(std::string("command_latency_us_") + when,
                       static_cast<int>(latency.count()));
        return response;
    };
    const std::optional<std::string> duringBurst = timedCommand("during_accept_burst");
    ASSERT_TRUE(duringBurst.has_value()) << "no answer within 2 s";
    EXPECT_EQ(statusOf(*duringBurst), "200 OK");
    ASSERT_TRUE(load::waitUntil([this] { return load::acceptQueueLength(port_) == 0u; }, 2s))
        << "the server did not accept every idle connection";
    const std::optional<std::string> heldOpen = timedCommand("beside_idle");
    ASSERT_TRUE(heldOpen.has_value()) << "no answer within 2 s beside " << kIdle << " idle ones";
    EXPECT_EQ(statusOf(*heldOpen), "200 OK");
    ASSERT_LT(std::chrono::steady_clock::now() - firstConnect, kReadTimeout)
        << "the idle connections may have timed out already; the measure says nothing";

    // At the time of the answer every idle connection was still open.
    std::vector<pollfd> fds;
    for (const ClientSocket& socket : idle) fds.push_back({socket.fd(), POLLIN, 0});
    ASSERT_GE(::poll(fds.data(), fds.size(), 0), 0);
    EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }),
              0)
        << "idle connections were closed before their read time-out";

    // Then the read time-out closes every one of them, without an answer.
    std::size_t closed = 0;
    std::size_t answeredIdle = 0;
    const auto deadline = firstConnect + kReadTimeout + 10s;
    while (closed < kIdle && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> open;
        for (const ClientSocket& socket : idle) {
            if (socket.valid()) open.push_back({socket.fd(), POLLIN, 0});
        }
        if (::poll(open.data(), open.size(), 200) <= 0) continue;
        for (const pollfd& p : open) {
            if (p.revents == 0) continue;
            char byte;
            const ssize_t got = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
            if (got > 0) ++answeredIdle;
            if (got >= 0 || errno == ECONNRESET) {
                auto it = std::find_if(idle.begin(), idle.end(),
                                       [&p](const ClientSocket& s) { return s.fd() == p.fd; });
                *it = ClientSocket();
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, kIdle);
    EXPECT_EQ(answeredIdle, 0u) << "an idle connection got bytes";
    EXPECT_GE(std::chrono::steady_clock::now() - firstConnect, kReadTimeout);

    mainThread().pumpUntil([this] { return dispatchedTotal() == 2; }, 2s);
    EXPECT_EQ(dispatched()["next"], 2u);
}

TEST_F(LanLoadTest, RequestTrickledOneByteAtATimeIsRoutedWhole) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ClientSocket socket = connectLoopback(port_);
    ASSERT_TRUE(socket.valid());
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);

    // One byte every 5 ms; stops early should the server answer (and close) before the end.
    const std::string request = commandRequest("next");
    std::size_t sentBytes = 0;
    const std::optional<std::string> response = whilePumping([&] {
        for (char byte : request) {
            pollfd pfd{socket.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 5) > 0) break;
            if (!socket.sendAll(std::string_view(&byte, 1))) break;
            ++sentBytes;
        }
        return socket.readToEnd(5s);
    });
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(sentBytes, request.size()) << "the server answered before the request was whole";
    EXPECT_EQ(statusOf(*response), "200 OK");
    EXPECT_EQ(bodyOf(*response), R"({"ok":true,"cmd":"next","pressed":true})");

    mainThread().pumpUntil([this] { return dispatchedTotal() == 1; }, 2s);
    EXPECT_EQ(dispatched()["next"], 1u);

    // The server goes on serving whole requests.
    const std::optional<std::string> next =
        whilePumping([&] { return exchange(port_, request, 5s); });
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(statusOf(*next), "200 OK");
    mainThread().pumpUntil([this] { return dispatchedTotal() == 2; }, 2s);
    EXPECT_EQ(dispatched()["next"], 2u);
}

// Kinds of connection the 10,000 mix, each with what the client must see.
enum class Visit { Command, Info, WrongKey, Page, NotUtf8, Silent };

TEST_F(LanLoadTest, DescriptorsAndMemoryReturnAfterTenThousandConnections) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::array<Visit, 6> kinds = {Visit::Command, Visit::Info,    Visit::WrongKey,
                                        Visit::Page,    Visit::NotUtf8, Visit::Silent};
    const std::string key = token();
    const auto visit = [&](Visit kind) -> bool {
        switch (kind) {
            case Visit::Command: {
                const auto r = exchange(port_, commandRequest("prev"), 10s);
                return r && statusOf(*r) == "200 OK";
            }
            case Visit::Info: {
                const auto r =
                    exchange(port_, "GET /api/lan-info?k=" + key + " HTTP/1.1\r\n\r\n", 10s);
                return r && statusOf(*r) == "200 OK";
            }
            case Visit::WrongKey: {
                const auto r = exchange(port_, "GET /api/lan-info?k=nope HTTP/1.1\r\n\r\n", 10s);
                return r && statusOf(*r) == "403 Forbidden";
            }
            case Visit::Page: {
                const auto r = exchange(port_, "GET / HTTP/1.1\r\n\r\n", 10s);
                return r && statusOf(*r) == "200 OK" &&
                       bodyOf(*r) == std::string(mobileHandsetHtml());
            }
            case Visit::NotUtf8: {
                const auto r = exchange(port_, "GET /\xFF HTTP/1.1\r\n\r\n", 10s);
                return r && r->empty();
            }
            case Visit::Silent: {
                // Connects and leaves without a byte. The close is a reset, so these thousands
                // of client ports do not wait in TIME_WAIT where other tests look for free ones.
                ClientSocket socket = connectLoopback(port_);
                const linger reset{1, 0};
                return socket.valid() &&
                       ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
            }
        }
        return false;
    };
    const auto run = [&](std::size_t connections, std::size_t threads) {
        std::atomic<std::size_t> failures{0};
        std::vector<std::thread> clients;
        for (std::size_t t = 0; t < threads; ++t) {
            clients.emplace_back([&, t] {
                for (std::size_t i = t; i < connections; i += threads) {
                    if (!visit(kinds[i % kinds.size()])) failures.fetch_add(1);
                }
            });
        }
        // Keep the main thread's queue of hand-overs drained meanwhile.
        std::atomic<bool> finished{false};
        std::thread joiner([&] {
            for (std::thread& client : clients) client.join();
            finished = true;
            mainThread().post([] {});  // wakes the pump
        });
        mainThread().pumpUntil([&] { return finished.load(); }, 120s);
        joiner.join();
        mainThread().pumpFor(50ms);
        return failures.load();
    };
    // The server closes its side just after sending; give its workers a moment.
    const auto settledDescriptors = [](std::size_t atMost) {
        load::waitUntil([atMost] { return load::openFileDescriptors() <= atMost; }, 5s);
        return load::openFileDescriptors();
    };

    // The listener and the pool's own descriptors are open; no connection is.
    const std::size_t descriptorsBefore = load::openFileDescriptors();
    // A warm-up first, so pools that grow once (allocator arenas, worker stacks) are in place.
    ASSERT_EQ(run(600, 8), 0u);
    EXPECT_LE(settledDescriptors(descriptorsBefore), descriptorsBefore);
    const std::size_t residentBefore = load::residentBytes();

    constexpr std::size_t kConnections = 10000;
    EXPECT_EQ(run(kConnections, 8), 0u) << "some of the connections were not served as expected";

    const std::size_t descriptorsAfter = settledDescriptors(descriptorsBefore);
    const std::size_t residentAfter = load::residentBytes();
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
    std::printf("descriptors %zu -> %zu, resident %zu KiB -> %zu KiB\n", descriptorsBefore,
                descriptorsAfter, residentBefore / 1024, residentAfter / 1024);
#ifndef LECTERNIX_SANITIZED
    // Freed memory stays in the allocator's caches, so allow some slack, far below what keeping
    // even a few hundred bytes per connection would add up to. (Sanitizer builds hold freed
    // memory in quarantine, so resident size says nothing there; LeakSanitizer checks instead
    // that nothing is kept at exit.)
    constexpr std::size_t kSlack = 4 * 1024 * 1024;
    EXPECT_LE(residentAfter, residentBefore + kSlack);
#endif
    // Every command visit of both rounds was dispatched once.
    const auto commandVisits = [&kinds](std::size_t connections) {
        return (connections + kinds.size() - 1) / kinds.size();
    };
    const std::size_t commands = commandVisits(600) + commandVisits(kConnections);
    mainThread().pumpUntil([&] { return dispatched()["prev"] >= commands; }, 5s);
    mainThread().pumpFor(100ms);
    EXPECT_EQ(dispatched()["prev"], commands);
}

}  // namespace
}  // namespace lecternix
