// Pointer motion beside key taps, against one running receiver: per round three windows of the
// same length, one after the other,
//   idle:     nothing sent;
//   pointing: one WebSocket on the pointer route, as the handset page keeps it while its pad is
//             open, sending a move 60 times a second;
//   taps:     key taps on the command route at RATE a second, each a whole connection, as
//             tap_to_key makes them;
// with the CPU time (utime + stime of /proc/PID/stat) of the receiver and of the X server read
// at each window's edges. The probe (x11_probe --pointer, started here) stamps every event with
// CLOCK_MONOTONIC as it takes it, the clock of std::chrono::steady_clock, so a move is timed from
// just before its frame is written to the first motion at the probe that reaches its place, and a
// tap from just before its socket is made to the press.
//
// Each move is 1 CSS px in a 16.7 ms frame, below the acceleration's threshold, so one move is
// one pixel: the pointer walks a square of kSide pixels from the screen's centre (right, down,
// left, up), and a motion at the probe names the last move it carries by its place on the walk,
// also when the receiver joined several into one.
//
// Usage: pointer_to_motion PROBE PORT TOKEN RECEIVER_PID XSERVER_PID ROUNDS SECONDS RATE
// Prints each round, then the medians over the rounds of p50 and p99 and of the CPU each window
// took over the idle one, per minute. Exits 1 when a move never reached the probe within a
// second, the pointer went where no move put it, the receiver refused the pointer, or a tap got
// a wrong answer or no press.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/child_process.h"
#include "support/probed_tap.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using lecternix::test_support::ChildProcess;
using lecternix::test_support::ProbedTap;
using lecternix::test_support::tapWatchingProbe;

constexpr int kMovesPerSecond = 60;
constexpr int kSide = 200;  // pixels of the square the pointer walks
constexpr auto kArrivalWait = std::chrono::seconds(1);
constexpr std::string_view kMove = R"({"dx":DX,"dy":DY,"ms":16.667})";
constexpr std::string_view kPressedNext = R"({"ok":true,"cmd":"next","pressed":true)";

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The walk: where move `n` (from 1) leaves the pointer, and the step it takes there.
struct Walk {
    Point start;

    static Point step(long long n) {
        switch (((n - 1) / kSide) % 4) {
            case 0:
                return {1, 0};
            case 1:
                return {0, 1};
            case 2:
                return {-1, 0};
            default:
                return {0, -1};
        }
    }
    Point after(long long n) const {
        const long long loop = n % (4LL * kSide);
        const int side = static_cast<int>(loop / kSide);
        const int along = static_cast<int>(loop % kSide);
        switch (side) {
            case 0:
                return {start.x + along, start.y};
            case 1:
                return {start.x + kSide, start.y + along};
            case 2:
                return {start.x + kSide - along, start.y + kSide};
            default:
                return {start.x, start.y + kSide - along};
        }
    }
};

// CPU ticks (utime + stime) of process `pid`; -1 when unreadable.
long long cpuTicks(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::atoll(field.c_str());
        if (index == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

struct Cpu {
    long long receiver = 0;
    long long xserver = 0;
};

struct Pids {
    int receiver = 0;
    int xserver = 0;
    Cpu now() const { return {cpuTicks(receiver), cpuTicks(xserver)}; }
};

Cpu operator-(const Cpu& a, const Cpu& b) {
    return {a.receiver - b.receiver, a.xserver - b.xserver};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

Clock::time_point fromStamp(long long nanoseconds) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

double microsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct PointingResult {
    std::vector<double> micros;
    long long moves = 0;
    long long motions = 0;
    bool fault = false;
};

// One pointing window: opens the pointer route, sends a move every 1/60 s until `end`, then
// waits for the last ones; `*moved` counts the moves of every window so far.
PointingResult point(ChildProcess& probe, const Walk& walk, long long* moved, std::uint16_t port,
                     const std::string& token, Clock::time_point end) {
    PointingResult result;
    asio::io_context context;
    websocket::stream<asio::ip::tcp::socket> ws(context);
    boost::system::error_code error;
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port}, error);
    if (!error) ws.next_layer().set_option(asio::ip::tcp::no_delay(true), error);
    if (!error)
        ws.handshake("127.0.0.1:" + std::to_string(port), "/api/lan-pointer?k=" + token, error);
    if (error) {
        std::fprintf(stderr, "pointer route: %s\n", error.message().c_str());
        result.fault = true;
        return result;
    }
    ws.text(true);

    struct Pending {
        long long move;
        Clock::time_point sent;
    };
    std::deque<Pending> pending;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / kMovesPerSecond));
    Clock::time_point next = Clock::now();
    Clock::time_point deadline = end + kArrivalWait;
    while (true) {
        const Clock::time_point now = Clock::now();
        const bool sending = now < end;
        if (!sending && pending.empty()) break;
        if (now >= deadline) break;
        if (sending && now >= next) {
            const Point step = Walk::step(*moved + 1);
            std::string text(kMove);
            text.replace(text.find("DX"), 2, std::to_string(step.x));
            text.replace(text.find("DY"), 2, std::to_string(step.y));
            const Clock::time_point sent = Clock::now();
            ws.write(asio::buffer(text), error);
            if (error) {
                std::fprintf(stderr, "pointer route write: %s\n", error.message().c_str());
                result.fault = true;
                break;
            }
            ++*moved;
            ++result.moves;
            pending.push_back({*moved, sent});
            next += period;
            continue;
        }
        const Clock::time_point wake = sending ? next : deadline;
        const int timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        pollfd ready[2] = {{probe.outputFd(), POLLIN, 0},
                           {ws.next_layer().native_handle(), POLLIN, 0}};
        if (poll(ready, 2, timeout) <= 0) continue;
        if (ready[1].revents != 0) {
            // The receiver says something only to refuse the pointer.
            boost::beast::flat_buffer buffer;
            ws.read(buffer, error);
            std::fprintf(stderr, "pointer route: %s\n",
                         error ? error.message().c_str()
                               : boost::beast::buffers_to_string(buffer.data()).c_str());
            result.fault = true;
            break;
        }
        if (ready[0].revents == 0) continue;
        if (!probe.readAvailable()) {
            std::fprintf(stderr, "the probe ended\n");
            result.fault = true;
            break;
        }
        while (const std::optional<std::string> line = probe.takeLine()) {
            Point at;
            long long stamp = 0;
            if (std::sscanf(line->c_str(), "motion %d %d %lld", &at.x, &at.y, &stamp) != 3) {
                continue;
            }
            ++result.motions;
            // The last pending move whose place this is: it and every earlier one arrived.
            std::optional<std::size_t> reached;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (walk.after(pending[i].move) == at) reached = i;
            }
            if (!reached) {
                std::fprintf(stderr, "the pointer went to %d,%d, where no pending move puts it\n",
                             at.x, at.y);
                result.fault = true;
                continue;
            }
            for (std::size_t i = 0; i <= *reached; ++i) {
                result.micros.push_back(microsBetween(pending.front().sent, fromStamp(stamp)));
                pending.pop_front();
            }
        }
    }
    if (!pending.empty()) {
        std::fprintf(stderr, "%zu moves never reached the probe\n", pending.size());
        result.fault = true;
    }
    ws.close(websocket::close_code::normal, error);
    return result;
}

struct TapResult {
    std::vector<double> micros;
    bool fault = false;
};

// One tap of Right on the command route: the time from just before the socket is made to the
// press at the probe, or none on any fault (said on stderr).
std::optional<double> tap(ChildProcess& probe, std::uint16_t port, const std::string& request) {
    const Clock::time_point begin = Clock::now();
    std::optional<double> micros;
    bool released = false;
    const ProbedTap answer = tapWatchingProbe(
        port, request, probe, begin + kArrivalWait,
        [&](const std::string& line, Clock::time_point /*arrived*/) {
            char name[32];
            unsigned state = 0;
            long long stamp = 0;
            if (std::sscanf(line.c_str(), "press %31s %x %lld", name, &state, &stamp) == 3 &&
                std::string_view(name) == "Right" && !micros) {
                micros = microsBetween(begin, fromStamp(stamp));
            } else if (micros && line.rfind("release Right", 0) == 0) {
                released = true;
            }
            return released;
        });
    const std::size_t body = answer.answer.find("\r\n\r\n");
    if (!answer.sent || !answer.closed || answer.answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 ||
        body == std::string::npos ||
        !std::string_view(answer.answer).substr(body + 4).starts_with(kPressedNext)) {
        std::fprintf(stderr, "tap: wrong or missing answer: %.60s\n", answer.answer.c_str());
        return std::nullopt;
    }
    if (!micros || !released) {
        std::fprintf(stderr, "tap: no key press and release within 1 s\n");
        return std::nullopt;
    }
    return micros;
}

TapResult taps(ChildProcess& probe, std::uint16_t port, const std::string& token, double rate,
               Clock::time_point end) {
    TapResult result;
    const std::string request =
        "POST /api/lan-cmd?k=" + token +
        "&cmd=next HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    for (Clock::time_point next = Clock::now(); next < end; next += period) {
        std::this_thread::sleep_until(next);
        if (const std::optional<double> micros = tap(probe, port, request)) {
            result.micros.push_back(*micros);
        } else {
            result.fault = true;
        }
    }
    return result;
}

struct Round {
    Cpu idle;
    Cpu pointing;
    Cpu tapping;
    double pointerP50 = 0;
    double pointerP99 = 0;
    double tapP50 = 0;
    double tapP99 = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: pointer_to_motion PROBE PORT TOKEN RECEIVER_PID XSERVER_PID "
                     "ROUNDS SECONDS RATE\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string token = argv[3];
    const Pids pids{std::atoi(argv[4]), std::atoi(argv[5])};
    const int rounds = std::clamp(std::atoi(argv[6]), 1, 20);
    const int seconds = std::clamp(std::atoi(argv[7]), 1, 120);
    const double rate = std::clamp(std::atof(argv[8]), 0.1, 200.0);
    if (pids.now().receiver < 0 || pids.now().xserver < 0) {
        std::fprintf(stderr, "pointer_to_motion: cannot read the CPU time of both processes\n");
        return 2;
    }

    std::optional<ChildProcess> probe = ChildProcess::start({argv[1], "--pointer"});
    Walk walk;
    const std::optional<std::string> start =
        probe ? probe->waitForLine("pointer ", std::chrono::seconds(10)) : std::nullopt;
    if (!start || std::sscanf(start->c_str(), "pointer %d %d", &walk.start.x, &walk.start.y) != 2 ||
        !probe->waitForLine("ready", std::chrono::seconds(10))) {
        std::fprintf(stderr, "pointer_to_motion: the probe did not become ready\n");
        return 1;
    }

    const auto window = std::chrono::seconds(seconds);
    std::vector<Round> results;
    long long moved = 0;
    bool fault = false;
    for (int n = 1; n <= rounds; ++n) {
        Round round;
        Cpu before = pids.now();
        std::this_thread::sleep_for(window);
        Cpu after = pids.now();
        round.idle = after - before;

        before = pids.now();
        const PointingResult pointing =
            point(*probe, walk, &moved, port, token, Clock::now() + window);
        after = pids.now();
        round.pointing = after - before;

        before = pids.now();
        const TapResult tapping = taps(*probe, port, token, rate, Clock::now() + window);
        after = pids.now();
        round.tapping = after - before;

        fault = fault || pointing.fault || tapping.fault;
        round.pointerP50 = percentile(pointing.micros, 0.5);
        round.pointerP99 = percentile(pointing.micros, 0.99);
        round.tapP50 = percentile(tapping.micros, 0.5);
        round.tapP99 = percentile(tapping.micros, 0.99);
        std::printf(
            "round %d: moves %lld, motions at the probe %lld, move to motion p50 %.1f us "
            "p99 %.1f us; taps %zu, tap to key p50 %.1f us p99 %.1f us; CPU ticks "
            "receiver/X server idle %lld/%lld, pointing %lld/%lld, taps %lld/%lld\n",
            n, pointing.moves, pointing.motions, round.pointerP50, round.pointerP99,
            tapping.micros.size(), round.tapP50, round.tapP99, round.idle.receiver,
            round.idle.xserver, round.pointing.receiver, round.pointing.xserver,
            round.tapping.receiver, round.tapping.xserver);
        std::fflush(stdout);
        results.push_back(round);
    }

    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // CPU milliseconds a window took over the idle one of its round, per minute.
    const auto extraPerMinute = [&](long long Cpu::*process, Cpu Round::*windowCpu) {
        std::vector<double> values;
        for (const Round& round : results) {
            values.push_back(
                static_cast<double>((round.*windowCpu).*process - round.idle.*process) * tick *
                1000.0 * 60.0 / seconds);
        }
        return median(values);
    };
    const auto medianOf = [&](double Round::*figure) {
        std::vector<double> values;
        for (const Round& round : results) values.push_back(round.*figure);
        return median(values);
    };
    std::printf(
        "medians over %d rounds of %d s per window (a CPU tick is %.0f ms, %.0f ms per "
        "minute in a %d s window):\n",
        rounds, seconds, tick * 1000, tick * 1000 * 60 / seconds, seconds);
    std::printf("  %-28s %10s %10s %22s %22s\n", "path", "p50 us", "p99 us", "receiver CPU ms/min",
                "X server CPU ms/min");
    const double pointerP50 = medianOf(&Round::pointerP50);
    const double pointerP99 = medianOf(&Round::pointerP99);
    const double tapP50 = medianOf(&Round::tapP50);
    const double tapP99 = medianOf(&Round::tapP99);
    const double pointerReceiver = extraPerMinute(&Cpu::receiver, &Round::pointing);
    const double pointerX = extraPerMinute(&Cpu::xserver, &Round::pointing);
    const double tapReceiver = extraPerMinute(&Cpu::receiver, &Round::tapping);
    const double tapX = extraPerMinute(&Cpu::xserver, &Round::tapping);
    std::printf("  %-28s %10.1f %10.1f %22.0f %22.0f\n", "pointer, 60 moves/s", pointerP50,
                pointerP99, pointerReceiver, pointerX);
    char tapLabel[48];
    std::snprintf(tapLabel, sizeof tapLabel, "key taps, %.0f/s", rate);
    std::printf("  %-28s %10.1f %10.1f %22.0f %22.0f\n", tapLabel, tapP50, tapP99, tapReceiver,
                tapX);
    if (tapP50 > 0 && tapP99 > 0) {
        std::printf("  pointer over key taps: p50 %.2f, p99 %.2f\n", pointerP50 / tapP50,
                    pointerP99 / tapP99);
    }
    if (fault) std::fprintf(stderr, "pointer_to_motion: faults in the run (above)\n");
    return fault ? 1 : 0;
}
