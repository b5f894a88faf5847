// The cloud road failing in the three ways a relay can fail at the socket, while the LAN road
// is in use in the same process: polls go out far faster than the receiver's 0.35 s, every LAN
// command is still answered, every failed poll ends with no body, and memory stays bounded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faulty_relay.h"
#include "lan_harness.h"
#include "loopback_client.h"
#include "platform/curl/curl_http_client.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;
using load::FaultyRelay;

struct FaultCase {
    const char* name;
    FaultyRelay::Behaviour behaviour;
};

class RelayFaultTest : public ::testing::TestWithParam<FaultCase> {};

// What the poll handlers saw, from the client's worker thread.
struct PollOutcomes {
    std::atomic<std::size_t> completed{0};
    std::atomic<std::size_t> withBody{0};
};

TEST_P(RelayFaultTest, LanRoadKeepsAnsweringAndMemoryStaysBounded) {
    FaultyRelay relay(GetParam().behaviour);
    ASSERT_NE(relay.port(), 0) << "the relay could not listen";
    load::LanHarness lan;
    ASSERT_NE(lan.port(), 0) << "the LAN listener never became ready";
    auto client = std::make_unique<CurlHttpClient>();
    auto outcomes = std::make_shared<PollOutcomes>();

    const std::size_t residentBefore = load::residentBytes();
    constexpr auto kDuration = 3s;
    constexpr auto kPollEvery = 10ms;
    constexpr auto kLanEvery = 20ms;

    // LAN commands from their own thread, each timed from connect to the end of the answer.
    std::atomic<bool> stop{false};
    std::mutex latencyMutex;
    std::vector<std::chrono::microseconds> latencies;
    std::atomic<std::size_t> lanFailures{0};
    // Answers that say the key went out; the others must say why it did not (a main thread held
    // up past the hand-over bound on a loaded machine answers "receiver busy" and never presses).
    std::atomic<std::size_t> pressedAnswers{0};
    std::atomic<std::size_t> unexplainedAnswers{0};
    const std::string command = lan.commandRequest("next");
    std::thread phone([&] {
        while (!stop.load()) {
            const auto sentAt = std::chrono::steady_clock::now();
            const std::optional<std::string> response = load::exchange(lan.port(), command, 2s);
            const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - sentAt);
            if (!response || load::statusOf(*response) != "200 OK") {
                lanFailures.fetch_add(1);
            } else if (response->find("\"pressed\":true") != std::string::npos) {
                pressedAnswers.fetch_add(1);
            } else if (response->find("\"reason\":\"receiver busy") == std::string::npos) {
                unexplainedAnswers.fetch_add(1);
            }
            {
                std::lock_guard lock(latencyMutex);
                latencies.push_back(latency);
            }
            std::this_thread::sleep_for(kLanEvery);
        }
    });

    // Polls with the receiver's 60 s time-out, one every 10 ms; the test's thread dispatches the
    // LAN commands in between.
    std::size_t polls = 0;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(relay.port()) + "/api/room?room=AB12CD";
    const auto end = std::chrono::steady_clock::now() + kDuration;
    while (std::chrono::steady_clock::now() < end) {
        HttpRequest request;
        request.url = url;
        request.bypassCache = true;
        client->send(std::move(request), [outcomes](const HttpReply& reply) {
            outcomes->completed.fetch_add(1);
            if (reply.completed()) outcomes->withBody.fetch_add(1);
        });
        ++polls;
        lan.mainThread().pumpFor(kPollEvery);
    }
    stop = true;
    phone.join();
    const std::size_t residentAfter = load::residentBytes();

    std::sort(latencies.begin(), latencies.end());
    ASSERT_FALSE(latencies.empty());
    std::printf(
        "%s relay: %zu polls, %zu ended, relay sent %llu body bytes; %zu LAN commands, "
        "p50 %lld us, max %lld us; resident %zu KiB -> %zu KiB\n",
        GetParam().name, polls, outcomes->completed.load(),
        static_cast<unsigned long long>(relay.bodyBytesSent()), latencies.size(),
        static_cast<long long>(latencies[latencies.size() / 2].count()),
        static_cast<long long>(latencies.back().count()), residentBefore / 1024,
        residentAfter / 1024);
    EXPECT_EQ(lanFailures.load(), 0u) << "LAN commands went unanswered within 2 s";
    EXPECT_GT(relay.accepted(), 0);
    EXPECT_EQ(unexplainedAnswers.load(), 0u) << "a LAN answer neither pressed nor said busy";
    lan.mainThread().pumpUntil([&] { return lan.dispatchedTotal() == pressedAnswers.load(); }, 2s);
    EXPECT_EQ(lan.dispatchedTotal(), pressedAnswers.load());

    switch (GetParam().behaviour) {
        case FaultyRelay::Behaviour::Silent:
            // Nothing can end before its time-out.
            EXPECT_EQ(outcomes->completed.load(), 0u);
            break;
        case FaultyRelay::Behaviour::Reset:
            EXPECT_GT(outcomes->completed.load(), polls / 2) << "resets should end polls at once";
            break;
        case FaultyRelay::Behaviour::EndlessBody:
            // The relay pushed far more than one reply may hold; each poll that read its
            // 1 MiB failed instead of buffering on.
            EXPECT_GT(relay.bodyBytesSent(), 16u * 1024 * 1024);
            EXPECT_GT(outcomes->completed.load(), 0u);
            break;
    }
    EXPECT_EQ(outcomes->withBody.load(), 0u) << "a failed transfer must give no body";
#ifndef LECTERNIX_SANITIZED
    // Each transfer may hold up to 1 MiB; a few run at once. Growth without a cap would be what
    // the endless relay sent.
    EXPECT_LE(residentAfter, residentBefore + 32u * 1024 * 1024);
#endif

    // Shutting the client down ends every poll still open, each exactly once.
    client.reset();
    EXPECT_EQ(outcomes->completed.load(), polls);
    EXPECT_EQ(outcomes->withBody.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Relays, RelayFaultTest,
    ::testing::Values(FaultCase{"silent", FaultyRelay::Behaviour::Silent},
                      FaultCase{"resetting", FaultyRelay::Behaviour::Reset},
                      FaultCase{"endless", FaultyRelay::Behaviour::EndlessBody}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lecternix
