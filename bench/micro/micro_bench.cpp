// Per-call cost of the pure cores: RequestRouter::route on the requests a phone sends, the cloud
// poll reply and state comparison, and the PIN rule. Each benchmark runs in several repetitions and
// reports their median; after the run a table sets the medians side by side with baselines
// measured in the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_protocol.h"
#include "cloud/cloud_state.h"
#include "cloud/room_pin.h"
#include "lan/lan_http_server.h"
#include "platform/main_thread.h"
#include "support/fakes.h"

namespace {

using namespace lecternix;

constexpr int kRepetitions = 10;

// Drops each hand-over as soon as it is posted: the router's own cost is what counts, and a
// queue that grew for millions of iterations would measure the allocator instead.
class DiscardingExecutor : public MainThreadExecutor {
public:
    void post(std::function<void()> task) override { benchmark::DoNotOptimize(task); }
};

// The headers Chrome on Android sends with the handset page's fetch.
std::string phoneRequest(std::string_view method, std::string_view target) {
    std::string request(method);
    request += ' ';
    request += target;
    request +=
        " HTTP/1.1\r\n"
        "Host: 192.168.1.20:8788\r\n"
        "Connection: keep-alive\r\n"
        "Content-Length: 0\r\n"
        "User-Agent: Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/120.0.0.0 Mobile Safari/537.36\r\n"
        "Accept: */*\r\n"
        "Origin: http://192.168.1.20:8788\r\n"
        "Referer: http://192.168.1.20:8788/?k=abcd2345\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n"
        "\r\n";
    return request;
}

// Heap allocations of this process so far, counted by the replaced operator new below.
std::atomic<std::uint64_t> allocationCount{0};

// What a routed request must come to: an accepted command, or an answer with this status.
constexpr std::string_view kAcceptedCommand = "command";

// Routes the request that `makeRequest` builds from the server's token, up to the hand-over of
// a command. The benchmark fails when the request does not come to `status` (an answer that
// starts with "HTTP/1.1 " + `status`, or `kAcceptedCommand`), so a request that goes wrong is
// never reported as a fast one. The counter "allocs" is the heap allocations per routing.
void routeLoop(benchmark::State& state,
               const std::function<std::string(const std::string& token)>& makeRequest,
               std::string_view status) {
    DiscardingExecutor executor;
    testing::FakeTrust trust;
    const auto server = std::make_shared<LanHttpServer>(executor, trust);
    const std::string request = makeRequest(server->token());
    const RoutedRequest first = server->router().route(request);
    const bool expected = status == kAcceptedCommand
                              ? first.command.has_value()
                              : first.response.rfind("HTTP/1.1 " + std::string(status), 0) == 0;
    if (!expected) {
        state.SkipWithError("unexpected answer");
        return;
    }
    const std::uint64_t allocationsBefore = allocationCount.load();
    for (auto _ : state) {
        RoutedRequest routed = server->router().route(request);
        benchmark::DoNotOptimize(routed);
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocationCount.load() - allocationsBefore),
                           benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(request.size()));
}

void BM_routeCommand(benchmark::State& state) {
    routeLoop(
        state,
        [](const std::string& token) {
            return phoneRequest("POST", "/api/lan-cmd?k=" + token + "&cmd=next");
        },
        kAcceptedCommand);
}

void BM_routeCommandInBody(benchmark::State& state) {
    routeLoop(
        state,
        [](const std::string& token) {
            std::string request = phoneRequest("POST", "/api/lan-cmd?k=" + token);
            request += R"({"cmd":"next"})";
            return request;
        },
        kAcceptedCommand);
}

void BM_routeLanInfo(benchmark::State& state) {
    routeLoop(
        state,
        [](const std::string& token) { return phoneRequest("GET", "/api/lan-info?k=" + token); },
        "200 OK");
}

void BM_routePage(benchmark::State& state) {
    routeLoop(
        state, [](const std::string&) { return phoneRequest("GET", "/"); }, "200 OK");
}

void BM_routeForbidden(benchmark::State& state) {
    routeLoop(
        state,
        [](const std::string& token) {
            // Right length, wrong last character: the key check reads all of it.
            std::string wrong = token;
            wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
            return phoneRequest("POST", "/api/lan-cmd?k=" + wrong + "&cmd=next");
        },
        "403 Forbidden");
}

const std::optional<std::string> kStateReply =
    std::string(R"({"state":{"seq":1042,"slide":17,"blackout":false},"room":"AB12CD"})");

void BM_parseCloudStateReply(benchmark::State& state) {
    if (!parseCloudStateReply(kStateReply)) {
        state.SkipWithError("reply not parsed");
        return;
    }
    for (auto _ : state) {
        std::optional<CloudState> parsed = parseCloudStateReply(kStateReply);
        benchmark::DoNotOptimize(parsed);
    }
}

// The JSON library's parse of the same body alone: what parseCloudStateReply adds on top.
void BM_jsonParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json json = nlohmann::json::parse(*kStateReply, nullptr, false);
        benchmark::DoNotOptimize(json);
    }
}

// One poll's comparison; the argument picks the case.
enum StepCase { kSameSeq, kOneSlide, kFarSlide, kBlackout };

void BM_deriveCloudStep(benchmark::State& state) {
    const StoredCloudState stored{1041, 16, false};
    CloudState reply{1042, 17, false};
    std::size_t expectedCommands = 1;
    switch (state.range(0)) {
        case kSameSeq:
            reply = {1041, 16, false};
            expectedCommands = 0;
            break;
        case kFarSlide:
            reply.slide = 60;
            expectedCommands = kMaxCloudSteps;
            break;
        case kBlackout:
            reply.blackout = true;
            break;
        default:
            break;
    }
    if (deriveCloudStep(stored, reply).commands.size() != expectedCommands) {
        state.SkipWithError("unexpected commands");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(stored);
        benchmark::DoNotOptimize(reply);
        CloudStep step = deriveCloudStep(stored, reply);
        benchmark::DoNotOptimize(step);
    }
}

// 0: a PIN typed as the room shows it; 1: lower case with white space around it;
// 2: five characters, one of them "ß", whose upper case "SS" makes six.
void BM_normalizeRoomPin(benchmark::State& state) {
    static const std::string typed[] = {"AB12CD", "  ab12cd\n", "ab1\u00DFc"};
    const std::string& text = typed[state.range(0)];
    if (!normalizeRoomPin(text)) {
        state.SkipWithError("PIN refused");
        return;
    }
    for (auto _ : state) {
        std::optional<std::string> pin = normalizeRoomPin(text);
        benchmark::DoNotOptimize(pin);
    }
}

BENCHMARK(BM_routeCommand)->Repetitions(kRepetitions);
BENCHMARK(BM_routeCommandInBody)->Repetitions(kRepetitions);
BENCHMARK(BM_routeLanInfo)->Repetitions(kRepetitions);
BENCHMARK(BM_routeForbidden)->Repetitions(kRepetitions);
BENCHMARK(BM_routePage)->Repetitions(kRepetitions);
BENCHMARK(BM_parseCloudStateReply)->Repetitions(kRepetitions);
BENCHMARK(BM_jsonParseOnly)->Repetitions(kRepetitions);
BENCHMARK(BM_deriveCloudStep)
    ->ArgName("case")
    ->Arg(kSameSeq)
    ->Arg(kOneSlide)
    ->Arg(kFarSlide)
    ->Arg(kBlackout)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_normalizeRoomPin)->ArgName("form")->DenseRange(0, 2)->Repetitions(kRepetitions);

// The console output as usual, and the median CPU time of every benchmark kept for the table.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own console output does.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                // The name without the "/repeats:N" suffix the repetitions add.
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
                medians_[name] = run.GetAdjustedCPUTime();
            }
        }
    }

    std::optional<double> median(const std::string& name) const {
        const auto found = medians_.find(name);
        if (found == medians_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, double> medians_;
};

void printRatio(const MedianReporter& reporter, const std::string& name,
                const std::string& baseline) {
    const std::optional<double> value = reporter.median(name);
    const std::optional<double> base = reporter.median(baseline);
    if (!value || !base || *base <= 0) return;
    std::printf("%-34s / %-30s %6.2f\n", name.c_str(), baseline.c_str(), *value / *base);
}

}  // namespace

// Counts every allocation of the process, so that the router's own are seen per call. GCC takes
// the replaced pair, once inlined, for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;  // NOLINT
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }  // NOLINT

void operator delete(void* block, std::size_t) noexcept { std::free(block); }  // NOLINT
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMedians side by side (CPU time, same run)\n");
    if (const std::optional<double> command = reporter.median("BM_routeCommand")) {
        std::printf("%-34s %8.3f us median (goal: at most 0.5 us)\n", "routeRequest, command",
                    *command / 1000.0);
    }
    printRatio(reporter, "BM_routeCommand", "BM_routeForbidden");
    printRatio(reporter, "BM_routeCommandInBody", "BM_routeCommand");
    printRatio(reporter, "BM_routeLanInfo", "BM_routeCommand");
    printRatio(reporter, "BM_routePage", "BM_routeCommand");
    printRatio(reporter, "BM_parseCloudStateReply", "BM_jsonParseOnly");
    printRatio(reporter, "BM_deriveCloudStep/case:1", "BM_deriveCloudStep/case:0");
    printRatio(reporter, "BM_deriveCloudStep/case:2", "BM_deriveCloudStep/case:0");
    printRatio(reporter, "BM_normalizeRoomPin/form:1", "BM_normalizeRoomPin/form:0");
    printRatio(reporter, "BM_normalizeRoomPin/form:2", "BM_normalizeRoomPin/form:0");
    return 0;
}
