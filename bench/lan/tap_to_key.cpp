// Tap to key: the time from opening a command request's connection to the key press arriving
// at the focused probe window. Starts the probe itself (its output comes back on a pipe, read
// the moment it is written), then taps the targets in turn, one tap every 1/RATE s per target,
// each tap a whole connection (connect, send, read to the end, close) whose answer is checked.
// The socket and the probe's pipe are watched together, so the press is timed when it arrives
// even when it comes before the answer has ended; the next tap waits for the release.
//
// Usage: tap_to_key PROBE TAPS RATE NAME[@PROBE]=PORT:TARGET [NAME[@PROBE]=PORT:TARGET...]
// A target with its own @PROBE (say a Wayland probe beside the X11 one) is timed at that probe,
// each probe started once; the others at the first PROBE.
// Prints per target the taps, p50 and p99 in microseconds of tap to key and, in the same taps, of
// tap to the end of the answer, with each target's ratios to the first one, and the answer's
// delay after the key (end of the answer less the press at the probe). Exits 1 when a tap got a
// wrong answer (not a pressed "next", nor the bare echo of an earlier receiver) or no key press
// within a second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/probed_tap.h"

namespace {

using Clock = std::chrono::steady_clock;
// How every target's answer body begins; a window title may follow.
constexpr std::string_view kPressedNext = R"({"ok":true,"cmd":"next","pressed":true)";
// The whole answer of a receiver from before answers told the outcome (a BENCH_BASELINE).
constexpr std::string_view kEarlierEcho = R"({"ok":true,"cmd":"next"})";
constexpr auto kKeyWait = std::chrono::seconds(1);

struct Target {
    std::string name;
    std::string probePath;
    std::uint16_t port = 0;
    std::string request;
    std::vector<double> micros;
    std::vector<double> answerMicros;    // opening to the end of the answer, same taps
    std::vector<double> afterKeyMicros;  // the end of the answer less the press, same taps
};

using lecternix::test_support::ChildProcess;
using lecternix::test_support::ProbedTap;
using lecternix::test_support::tapWatchingProbe;

bool answerIsEcho(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return false;
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string_view body = std::string_view(answer).substr(headEnd + 4);
    return (body.starts_with(kPressedNext) && body.ends_with("}")) || body == kEarlierEcho;
}

// One tap: the whole connection and the probe's press, watched at once so that each is timed
// when it arrives. The time in microseconds from just before the socket is made to the press
// line, or none on any fault (printed on stderr).
std::optional<double> tap(Target& target, ChildProcess& probe, double& answerMicros) {
    const Clock::time_point begin = Clock::now();
    std::optional<double> micros;
    bool released = false;
    const ProbedTap answer = tapWatchingProbe(
        target.port, target.request, probe, begin + kKeyWait,
        [&](const std::string& line, Clock::time_point arrived) {
            if (!micros && line.rfind("press Right", 0) == 0) {
                micros = std::chrono::duration<double, std::micro>(arrived - begin).count();
            } else if (micros && line.rfind("release Right", 0) == 0) {
                released = true;
            }
            return released;
        });
    if (answer.closed) {
        answerMicros = std::chrono::duration<double, std::micro>(answer.closedAt - begin).count();
    }
    if (!answer.sent || !answer.closed || !answerIsEcho(answer.answer)) {
        std::fprintf(stderr, "%s: wrong or missing answer: %.60s\n", target.name.c_str(),
                     answer.answer.c_str());
        return std::nullopt;
    }
    if (!micros || !released) {
        std::fprintf(stderr, "%s: no key press and release within 1 s\n", target.name.c_str());
        return std::nullopt;
    }
    return micros;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: tap_to_key PROBE TAPS RATE NAME[@PROBE]=PORT:TARGET...\n");
        return 2;
    }
    const int taps = std::clamp(std::atoi(argv[2]), 1, 100000);
    const double rate = std::clamp(std::atof(argv[3]), 0.1, 1000.0);
    std::vector<Target> targets;
    for (int i = 4; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::size_t colon = argument.find(':', equals);
        if (equals == std::string_view::npos || colon == std::string_view::npos) return 2;
        Target target;
        const std::string_view label = argument.substr(0, equals);
        const std::size_t at = label.find('@');
        target.name = label.substr(0, at);
        target.probePath = at == std::string_view::npos ? argv[1] : label.substr(at + 1);
        target.port = static_cast<std::uint16_t>(
            std::atoi(std::string(argument.substr(equals + 1, colon - equals - 1)).c_str()));
        target.request = "POST " + std::string(argument.substr(colon + 1)) +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        targets.push_back(std::move(target));
    }

    std::map<std::string, ChildProcess> probes;
    for (const Target& target : targets) {
        if (probes.contains(target.probePath)) continue;
        std::optional<ChildProcess> probe = ChildProcess::start({target.probePath});
        // Lines before "ready" (a Wayland probe's keymap) say nothing about a tap.
        if (!probe || !probe->waitForLine("ready", std::chrono::seconds(10))) {
            std::fprintf(stderr, "tap_to_key: the probe %s did not become ready\n",
                         target.probePath.c_str());
            return 1;
        }
        probes.emplace(target.probePath, std::move(*probe));
    }

    // Target k taps at start + (n + k / count) / rate: each target every 1/rate s, the targets
    // spread evenly in between.
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    int faults = 0;
    for (int n = 0; n < taps; ++n) {
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const double slot = n + static_cast<double>(k) / static_cast<double>(targets.size());
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(period * slot));
            double answerMicros = 0;
            if (const std::optional<double> micros =
                    tap(targets[k], probes.at(targets[k].probePath), answerMicros)) {
                targets[k].micros.push_back(*micros);
                targets[k].answerMicros.push_back(answerMicros);
                targets[k].afterKeyMicros.push_back(answerMicros - *micros);
            } else {
                ++faults;
            }
        }
    }

    std::printf("tap to key: %d taps per target at %.0f per second, targets alternating\n", taps,
                rate);
    const Target& first = targets.front();
    if (first.micros.empty()) return 1;
    const auto report = [&targets, &first](const char* title, std::vector<double> Target::*series) {
        std::printf("%s\n", title);
        const double firstP50 = percentile(first.*series, 0.5);
        const double firstP99 = percentile(first.*series, 0.99);
        for (const Target& target : targets) {
            if ((target.*series).empty()) continue;
            const double p50 = percentile(target.*series, 0.5);
            const double p99 = percentile(target.*series, 0.99);
            std::printf(
                "  %-12s taps %5zu  p50 %8.1f us  p99 %8.1f us  ratio to %s: p50 %.2f p99 %.2f\n",
                target.name.c_str(), (target.*series).size(), p50, p99, first.name.c_str(),
                p50 / firstP50, p99 / firstP99);
        }
    };
    report("tap to key", &Target::micros);
    report("tap to answer (end of the answer)", &Target::answerMicros);
    std::printf("answer after the key (end of the answer less the press at the probe)\n");
    for (const Target& target : targets) {
        if (target.afterKeyMicros.empty()) continue;
        std::printf("  %-12s p50 %8.1f us  p99 %8.1f us\n", target.name.c_str(),
                    percentile(target.afterKeyMicros, 0.5),
                    percentile(target.afterKeyMicros, 0.99));
    }
    if (faults > 0) std::fprintf(stderr, "tap_to_key: %d faulty taps\n", faults);
    return faults > 0 ? 1 : 0;
}
