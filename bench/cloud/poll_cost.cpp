// Cost of the cloud poll in the receiver: CPU time of this process (main thread and the HTTP
// client's worker) per poll, and TLS connections the relay accepted per hundred polls. Polls run
// back to back through the real delegate and libcurl client against the fake HTTPS relay; each
// round is a fresh client and room. Prints the median and the spread over the rounds.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/counting_http_client.h"
#include "cloud/fake_relay.h"
#include "platform/curl/curl_http_client.h"
#include "shell/logic/app_delegate.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace {

using namespace lecternix;
using namespace std::chrono_literals;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Round {
    double cpuMicrosPerPoll = 0;
    double connectionsPer100 = 0;
    bool ok = false;
};

// `changing`: every reply after the first carries a new seq and slide (one key press per poll);
// otherwise the room stays unchanged, the common case while nobody taps.
Round runRound(testing::FakeRelay& relay, int polls, bool changing) {
    testing::ManualExecutor executor;
    testing::ManualTimerScheduler timers;
    testing::RecordingKeyboard keyboard;
    testing::RecordingToolkit toolkit;
    CurlHttpClientOptions options;
    options.extraCaFile = relay.caFile();
    testing::CountingHttpClient http(std::make_unique<CurlHttpClient>(options));
    auto services = testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{12, 0, 0});
    services.http = &http;
    services.cloudServerBase = relay.base();
    auto delegate = std::make_shared<AppDelegate>(std::move(services));
    delegate->setupWindow();
    toolkit.window->pinInput.setText("BENCH1");
    delegate->joinEnteredPin();

    std::vector<std::string> replies;
    for (int i = 0; i <= polls; ++i) {
        const int seq = changing ? i : 1;
        replies.push_back(R"({"state":{"seq":)" + std::to_string(seq) + R"(,"slide":)" +
                          std::to_string(seq) + R"(,"blackout":false}})");
    }
    relay.setPollReplies(replies);
    relay.clear();

    Round round;
    const double cpuBefore = processCpuSeconds();
    for (int i = 0; i < polls; ++i) {
        timers.tick(AppDelegate::kCloudPollInterval);
        if (!http.waitForFinished(i + 1, 20s)) return round;
        executor.runAll();
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const testing::FakeRelay::Stats stats = relay.stats();
    round.cpuMicrosPerPoll = cpu * 1e6 / polls;
    round.connectionsPer100 = stats.connections * 100.0 / polls;
    round.ok = stats.requests == polls &&
               keyboard.pressed.size() == static_cast<std::size_t>(changing ? polls - 1 : 0);
    delegate.reset();
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    testing::FakeRelay relay;
    if (!relay.ok()) {
        std::fprintf(stderr, "fake relay: %s\n", relay.error().c_str());
        return 1;
    }
    std::printf("%d rounds of %d polls against the fake HTTPS relay on 127.0.0.1\n", rounds, polls);
    double unchangedMedian = 0;
    for (const bool changing : {false, true}) {
        std::vector<double> cpu;
        std::vector<double> connections;
        for (int r = 0; r < rounds; ++r) {
            const Round round = runRound(relay, polls, changing);
            if (!round.ok) {
                std::fprintf(stderr, "round %d failed\n", r);
                return 1;
            }
            cpu.push_back(round.cpuMicrosPerPoll);
            connections.push_back(round.connectionsPer100);
        }
        const double cpuMedian = median(cpu);
        std::printf(
            "%-26s CPU per poll: median %.1f us (min %.1f, max %.1f); "
            "connections per 100 polls: median %.2f\n",
            changing ? "state changes every poll" : "state unchanged", cpuMedian,
            *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()),
            median(connections));
        if (!changing) {
            unchangedMedian = cpuMedian;
        } else if (unchangedMedian > 0) {
            std::printf("ratio changing / unchanged: %.2f\n", cpuMedian / unchangedMedian);
        }
    }
    return 0;
}
