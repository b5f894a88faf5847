// Presenting rooms at one relay: ROOMS rooms, each with a receiver holding its log read
// (after=<seq>&wait=25, asked again as soon as it is answered, its outcome reported on the same
// connection) and a phone that reads the room every 2 s (phone=1) and taps once every 10 s (a
// command with an id and "wait":5) on its own connection. Every room has its own source address
// in 127.0.0.0/8, so the relay's per-address limits count one room each.
//
// Tap to key is the time from a tap's send to the receiver's read answer that carries its id;
// tap to confirm, to the phone's answer with the outcome. A tap sent in the window that no read
// carried by the end counts as slower than any other. The relay's resident set is read with no
// room, with the rooms idle, with every read held and under the load; its CPU time (and that of
// the other PIDs named, e.g. redis-server) over the window is divided by the requests answered.
// Bounded: at most ROOMS rooms and LIMIT seconds in all.
//
// Usage: bench_relay_presenting PORT ROOMS WARMUP_S WINDOW_S LIMIT_S THREADS PID [PID...]
// (the first PID is the relay's). Prints key=value lines; exits 1 when the rooms could not be
// made or held in time.

#include <sys/resource.h>
#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>, and it finds
// clang's coroutines only in <experimental/coroutine>, which clang with libstdc++ lacks; the
// standard <coroutine> serves it (clang-tidy compiles this file with clang).
#include <utility>
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTapPeriod = 10s;
constexpr auto kWatchPeriod = 2s;
// Past the relay's 5 s cap on a hold, so every tap of the window has been keyed or lost by then.
constexpr auto kGrace = 6s;

struct Answer {
    int status = 0;
    std::string body;
};

// One kept-alive HTTP/1.1 connection from a fixed source address, connected on first use and
// once more when a reused connection turns out closed (the relay's idle time-out).
class Connection {
public:
    Connection(asio::io_context& context, asio::ip::address_v4 source, tcp::endpoint relay)
        : socket_(context), source_(source), relay_(relay) {}

    awaitable<std::optional<Answer>> exchange(const std::string& request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = socket_.is_open();
            if (!reused && !co_await connect()) co_return std::nullopt;
            std::optional<Answer> answer = co_await send(request);
            if (answer) co_return answer;
            close();
            if (!reused) break;
        }
        co_return std::nullopt;
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
    }

private:
    awaitable<bool> connect() {
        boost::system::error_code ec;
        socket_.open(tcp::v4(), ec);
        if (!ec) socket_.bind(tcp::endpoint(source_, 0), ec);
        if (!ec) co_await socket_.async_connect(relay_, asio::redirect_error(use_awaitable, ec));
        if (!ec) socket_.set_option(tcp::no_delay(true), ec);
        if (ec) close();
        co_return !ec;
    }

    awaitable<std::optional<Answer>> send(const std::string& request) {
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(request),
                                   asio::redirect_error(use_awaitable, ec));
        if (ec) co_return std::nullopt;
        const std::size_t headEnd =
            co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n",
                                            asio::redirect_error(use_awaitable, ec));
        if (ec || buffer_.size() < 12) co_return std::nullopt;
        Answer answer;
        std::from_chars(buffer_.data() + 9, buffer_.data() + 12, answer.status);
        const std::string_view head(buffer_.data(), headEnd);
        std::size_t length = 0;
        constexpr std::string_view kLength = "\r\nContent-Length: ";
        if (const std::size_t at = head.find(kLength); at != std::string_view::npos) {
            std::from_chars(head.data() + at + kLength.size(), head.data() + head.size(), length);
        }
        const bool closing = head.find("\r\nConnection: close") != std::string_view::npos;
        if (buffer_.size() < headEnd + length) {
            co_await asio::async_read(socket_, asio::dynamic_buffer(buffer_),
                                      asio::transfer_at_least(headEnd + length - buffer_.size()),
                                      asio::redirect_error(use_awaitable, ec));
            if (ec) co_return std::nullopt;
        }
        answer.body = buffer_.substr(headEnd, length);
        buffer_.erase(0, headEnd + length);
        if (closing) close();
        co_return answer;
    }

    tcp::socket socket_;
    asio::ip::address_v4 source_;
    tcp::endpoint relay_;
    std::string buffer_;
};

// Room i's own address: 127.X.Y.Z with X from 10, Y and Z from 1 to 250.
asio::ip::address_v4 roomAddress(int index) {
    const auto z = static_cast<unsigned>(index % 250 + 1);
    const auto y = static_cast<unsigned>(index / 250 % 250 + 1);
    const auto x = static_cast<unsigned>(index / 62500 + 10);
    return asio::ip::address_v4((127U << 24) | (x << 16) | (y << 8) | z);
}

std::string get(std::string_view target, std::string_view key) {
    std::string request = "GET ";
    request.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Room-Key: ");
    request.append(key).append("\r\n\r\n");
    return request;
}

std::string post(std::string_view body) {
    std::string request =
        "POST /api/room HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: ";
    request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return request;
}

// The string value of "name" in a flat JSON answer (PINs and keys carry no escapes).
std::string stringField(std::string_view body, std::string_view name) {
    const std::string marker = "\"" + std::string(name) + "\":\"";
    const std::size_t at = body.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + marker.size();
    const std::size_t end = body.find('"', start);
    return end == std::string_view::npos ? std::string()
                                         : std::string(body.substr(start, end - start));
}

// Every "seq" value from `from` on: the state's first, then the commands'.
std::vector<long long> seqsFrom(std::string_view body, std::size_t from) {
    std::vector<long long> seqs;
    constexpr std::string_view kSeq = "\"seq\":";
    for (std::size_t at = body.find(kSeq, from); at != std::string_view::npos;
         at = body.find(kSeq, at + 1)) {
        long long seq = 0;
        std::from_chars(body.data() + at + kSeq.size(), body.data() + body.size(), seq);
        seqs.push_back(seq);
    }
    return seqs;
}

struct Room {
    int index = 0;
    std::string pin;
    std::string key;
    // The tap in flight: its id and when it was sent (only its worker's thread touches these).
    std::string tapId;
    Clock::time_point tapSent;
    bool tapCounted = false;
};

struct Counters {
    std::atomic<long long> answered{0};
    std::atomic<long long> reads{0};
    std::atomic<long long> phoneReads{0};
    std::atomic<long long> taps{0};
    std::atomic<long long> outcomes{0};
    std::atomic<long long> failed{0};
    // Phone reads that did not say the room's receiver follows it (it always holds a read).
    std::atomic<long long> unfollowed{0};
    std::atomic<int> created{0};
    std::atomic<int> held{0};
};

// The times every worker works to, fixed before the phones start.
struct Window {
    Clock::time_point start;
    Clock::time_point end;
};

class Worker {
public:
    Worker(tcp::endpoint relay, Counters& counters) : relay_(relay), counters_(counters) {}

    asio::io_context& context() { return context_; }
    std::vector<Room>& rooms() { return rooms_; }
    const std::vector<double>& keyed() const { return keyedMs_; }
    const std::vector<double>& confirmed() const { return confirmedMs_; }
    long long tapsInWindow() const { return tapsInWindow_; }
    long long notPressed() const { return notPressed_; }

    void spawnCreates(int concurrency) {
        for (int i = 0; i < concurrency; ++i)
            asio::co_spawn(context_, createLoop(), asio::detached);
    }

    void spawnReceivers(Clock::time_point from, std::chrono::milliseconds spread) {
        for (std::size_t i = 0; i < rooms_.size(); ++i) {
            const auto offset =
                spread * static_cast<long long>(i) / static_cast<long long>(rooms_.size());
            asio::co_spawn(context_, receiver(rooms_[i], from + offset), asio::detached);
        }
    }

    void spawnPhones(Clock::time_point from, Window window, int totalRooms) {
        std::mt19937 random(static_cast<unsigned>(rooms_.empty() ? 0 : rooms_.front().index));
        std::uniform_int_distribution<long long> watchPhase(0, 1999);
        for (Room& room : rooms_) {
            // Taps spread evenly over the period across all rooms; watches at random.
            const auto tapPhase =
                std::chrono::duration_cast<Clock::duration>(kTapPeriod) * room.index / totalRooms;
            asio::co_spawn(context_,
                           phone(room, from + tapPhase,
                                 from + std::chrono::milliseconds(watchPhase(random)), window),
                           asio::detached);
        }
    }

private:
    awaitable<void> createLoop() {
        while (next_ < rooms_.size()) {
            Room& room = rooms_[next_++];
            for (int attempt = 0; attempt < 3 && room.pin.empty(); ++attempt) {
                Connection connection(context_, roomAddress(room.index), relay_);
                const std::optional<Answer> answer =
                    co_await connection.exchange(post(R"({"action":"create","total":120})"));
                if (answer && answer->status == 200) {
                    room.pin = stringField(answer->body, "room");
                    room.key = stringField(answer->body, "key");
                } else {
                    ++counters_.failed;
                }
            }
            if (!room.pin.empty()) ++counters_.created;
        }
    }

    awaitable<void> receiver(Room& room, Clock::time_point start) {
        asio::steady_timer timer(context_);
        timer.expires_at(start);
        co_await timer.async_wait(use_awaitable);
        Connection connection(context_, roomAddress(room.index), relay_);
        long long after = 0;
        bool first = true;
        for (;;) {
            const std::string target =
                "/api/room?room=" + room.pin + "&after=" + std::to_string(after) + "&wait=25";
            if (first) {
                first = false;
                ++counters_.held;
            }
            const std::optional<Answer> answer =
                co_await connection.exchange(get(target, room.key));
            const Clock::time_point now = Clock::now();
            if (!answer || answer->status != 200) {
                ++counters_.failed;
                timer.expires_after(1s);
                co_await timer.async_wait(use_awaitable);
                continue;
            }
            ++counters_.answered;
            ++counters_.reads;
            const std::size_t commandsAt = answer->body.find("\"commands\":[");
            if (!room.tapId.empty() && answer->body.find(room.tapId) != std::string::npos) {
                if (room.tapCounted) {
                    keyedMs_.push_back(
                        std::chrono::duration<double, std::milli>(now - room.tapSent).count());
                }
                room.tapId.clear();
            }
            const std::vector<long long> seqs = seqsFrom(answer->body, 0);
            if (!seqs.empty()) after = std::max(after, seqs.front());
            if (commandsAt == std::string::npos || seqs.size() < 2) continue;
            // The receiver presses the keys, then reports them pressed before it reads again.
            std::string body = R"({"action":"outcome","room":")" + room.pin + R"(","key":")" +
                               room.key + R"(","outcomes":[)";
            for (std::size_t i = 1; i < seqs.size(); ++i) {
                if (i > 1) body += ',';
                body += R"({"seq":)" + std::to_string(seqs[i]) + R"(,"pressed":true})";
            }
            body += "]}";
            const std::optional<Answer> reported = co_await connection.exchange(post(body));
            if (reported && reported->status == 200) {
                ++counters_.answered;
                ++counters_.outcomes;
            } else {
                ++counters_.failed;
            }
        }
    }

    awaitable<void> phone(Room& room, Clock::time_point tapAt, Clock::time_point watchAt,
                          Window window) {
        asio::steady_timer timer(context_);
        Connection connection(context_, roomAddress(room.index), relay_);
        const std::string watch = get("/api/room?room=" + room.pin + "&phone=1", room.key);
        long long taps = 0;
        for (;;) {
            const bool tapping = tapAt <= watchAt;
            timer.expires_at(tapping ? tapAt : watchAt);
            co_await timer.async_wait(use_awaitable);
            if (!tapping) {
                watchAt += kWatchPeriod;
                const std::optional<Answer> answer = co_await connection.exchange(watch);
                if (answer && answer->status == 200) {
                    ++counters_.answered;
                    ++counters_.phoneReads;
                    if (answer->body.find(R"("following":true)") == std::string::npos) {
                        ++counters_.unfollowed;
                    }
                } else {
                    ++counters_.failed;
                }
                continue;
            }
            tapAt += kTapPeriod;
            char id[33];
            std::snprintf(id, sizeof id, "%016x%016llx", static_cast<unsigned>(room.index),
                          static_cast<unsigned long long>(++taps));
            const std::string request =
                post(R"({"action":"next","room":")" + room.pin + R"(","key":")" + room.key +
                     R"(","id":")" + id + R"(","wait":5})");
            const Clock::time_point sent = Clock::now();
            room.tapId = id;
            room.tapSent = sent;
            room.tapCounted = sent >= window.start && sent < window.end;
            if (room.tapCounted) ++tapsInWindow_;
            const std::optional<Answer> answer = co_await connection.exchange(request);
            if (!answer || answer->status != 200) {
                ++counters_.failed;
                continue;
            }
            ++counters_.answered;
            ++counters_.taps;
            if (answer->body.find(R"("outcome":{"pressed":true})") == std::string::npos) {
                ++notPressed_;
            } else if (room.tapCounted) {
                confirmedMs_.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        }
    }

    asio::io_context context_;
    tcp::endpoint relay_;
    Counters& counters_;
    std::vector<Room> rooms_;
    std::size_t next_ = 0;
    std::vector<double> keyedMs_;
    std::vector<double> confirmedMs_;
    long long tapsInWindow_ = 0;
    long long notPressed_ = 0;
};

long long rssKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return 0;
}

// User and system time of the processes, in clock ticks.
long long cpuTicks(const std::vector<int>& pids) {
    long long total = 0;
    for (const int pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
        std::size_t at = text.rfind(')');
        if (at == std::string::npos) continue;
        at += 2;
        for (int field = 3; field < 14; ++field) at = text.find(' ', at) + 1;
        char* end = nullptr;
        total += std::strtoll(text.c_str() + at, &end, 10);
        total += std::strtoll(end, nullptr, 10);
    }
    return total;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The value at `share` of the sorted `values`, with `missing` values counted as infinitely slow.
double percentile(std::vector<double> values, long long missing, double share) {
    const auto total = static_cast<long long>(values.size()) + missing;
    if (total == 0) return std::numeric_limits<double>::quiet_NaN();
    const auto rank =
        std::min(total - 1, static_cast<long long>(static_cast<double>(total) * share));
    if (rank >= static_cast<long long>(values.size()))
        return std::numeric_limits<double>::infinity();
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    return values[static_cast<std::size_t>(rank)];
}

// Waits until `done` holds or `deadline` passes; true when it held.
template <typename Done>
bool waitUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: %s PORT ROOMS WARMUP_S WINDOW_S LIMIT_S THREADS PID [PID...]\n",
                     argv[0]);
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int rooms = std::atoi(argv[2]);
    const auto warmup = std::chrono::seconds(std::atoi(argv[3]));
    const auto windowLength = std::chrono::seconds(std::atoi(argv[4]));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[5]));
    const int threads = std::max(1, std::atoi(argv[6]));
    std::vector<int> pids;
    for (int i = 7; i < argc; ++i) pids.push_back(std::atoi(argv[i]));
    if (rooms < 1 || rooms > 250 * 62500 ||
        Clock::now() + warmup + windowLength + kGrace > deadline) {
        std::fprintf(stderr, "bad rooms or a limit shorter than the warm-up, window and grace\n");
        return 2;
    }

    const tcp::endpoint relay(asio::ip::make_address_v4("127.0.0.1"), port);
    Counters counters;
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>(relay, counters));
    for (int i = 0; i < rooms; ++i) {
        Room room;
        room.index = i;
        workers[static_cast<std::size_t>(i % threads)]->rooms().push_back(std::move(room));
    }
    // Each worker's thread runs its io_context until it is stopped; work guards keep it waiting.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> running;
    for (auto& worker : workers) {
        guards.push_back(asio::make_work_guard(worker->context()));
        running.emplace_back([&context = worker->context()] { context.run(); });
    }
    // Stops the threads; the coroutines still waiting are destroyed with their io_contexts,
    // which outlive everything they refer to (the workers own both).
    auto stopAll = [&] {
        for (auto& worker : workers) worker->context().stop();
        for (auto& thread : running) thread.join();
        running.clear();
    };

    const long long rssEmpty = rssKib(pids.front());
    for (auto& worker : workers) {
        asio::post(worker->context(), [&worker = *worker] { worker.spawnCreates(32); });
    }
    if (!waitUntil([&] { return counters.created.load() == rooms; }, deadline)) {
        std::fprintf(stderr, "made %d of %d rooms in time\n", counters.created.load(), rooms);
        stopAll();
        return 1;
    }
    std::this_thread::sleep_for(1s);  // the creating connections closed at the relay
    const long long rssRooms = rssKib(pids.front());

    // Receivers join over a second or more, so their connects do not overflow the backlog.
    const auto spread = std::chrono::milliseconds(1000 + rooms / 4);
    const Clock::time_point receiversFrom = Clock::now() + 100ms;
    for (auto& worker : workers) {
        asio::post(worker->context(), [&worker = *worker, receiversFrom, spread] {
            worker.spawnReceivers(receiversFrom, spread);
        });
    }
    if (!waitUntil([&] { return counters.held.load() == rooms; }, deadline)) {
        std::fprintf(stderr, "held %d of %d reads in time\n", counters.held.load(), rooms);
        stopAll();
        return 1;
    }
    std::this_thread::sleep_for(2s);  // every read reached the relay and is held
    const long long rssHeld = rssKib(pids.front());

    const Clock::time_point phonesFrom = Clock::now() + 100ms;
    const Window window{phonesFrom + warmup, phonesFrom + warmup + windowLength};
    for (auto& worker : workers) {
        asio::post(worker->context(), [&worker = *worker, phonesFrom, window, rooms] {
            worker.spawnPhones(phonesFrom, window, rooms);
        });
    }
    std::this_thread::sleep_until(window.start);
    std::vector<long long> ticksBefore;
    for (const int pid : pids) ticksBefore.push_back(cpuTicks({pid}));
    const long long answeredBefore = counters.answered.load();
    const long long readsBefore = counters.reads.load();
    const long long phoneReadsBefore = counters.phoneReads.load();
    const long long failedBefore = counters.failed.load();
    const long long unfollowedBefore = counters.unfollowed.load();
    const double ownCpuBefore = processCpuSeconds();
    std::this_thread::sleep_until(window.end);
    std::vector<long long> ticksEach;
    for (std::size_t i = 0; i < pids.size(); ++i)
        ticksEach.push_back(cpuTicks({pids[i]}) - ticksBefore[i]);
    const long long ticks = std::accumulate(ticksEach.begin(), ticksEach.end(), 0LL);
    const long long answered = counters.answered.load() - answeredBefore;
    const long long reads = counters.reads.load() - readsBefore;
    const long long phoneReads = counters.phoneReads.load() - phoneReadsBefore;
    const long long failed = counters.failed.load() - failedBefore;
    const long long unfollowed = counters.unfollowed.load() - unfollowedBefore;
    const double ownCpu = processCpuSeconds() - ownCpuBefore;
    const long long rssLoad = rssKib(pids.front());
    std::this_thread::sleep_until(window.end + kGrace);
    stopAll();

    std::vector<double> keyed;
    std::vector<double> confirmed;
    long long tapsInWindow = 0;
    long long notPressed = 0;
    for (const auto& worker : workers) {
        keyed.insert(keyed.end(), worker->keyed().begin(), worker->keyed().end());
        confirmed.insert(confirmed.end(), worker->confirmed().begin(), worker->confirmed().end());
        tapsInWindow += worker->tapsInWindow();
        notPressed += worker->notPressed();
    }
    const long long lost = tapsInWindow - static_cast<long long>(keyed.size());
    const double seconds = std::chrono::duration<double>(windowLength).count();
    const double cpuSeconds =
        static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("rooms=%d\n", rooms);
    std::printf("taps=%lld\nlost=%lld\nnot_pressed=%lld\nfailed=%lld\nunfollowed=%lld\n",
                tapsInWindow, lost, notPressed, failed, unfollowed);
    std::printf("key_p50_ms=%.2f\nkey_p99_ms=%.2f\nkey_max_ms=%.2f\n", percentile(keyed, lost, 0.5),
                percentile(keyed, lost, 0.99), percentile(keyed, lost, 1.0));
    std::printf("confirm_p50_ms=%.2f\nconfirm_p99_ms=%.2f\n", percentile(confirmed, 0, 0.5),
                percentile(confirmed, 0, 0.99));
    std::printf("requests_per_s=%.0f\nreads_per_s=%.0f\nphone_reads_per_s=%.0f\n",
                static_cast<double>(answered) / seconds, static_cast<double>(reads) / seconds,
                static_cast<double>(phoneReads) / seconds);
    std::printf("cpu_us_per_request=%.2f\n",
                answered > 0 ? cpuSeconds * 1e6 / static_cast<double>(answered) : 0.0);
    std::printf("cpu_share=%.2f\nload_cpu_share=%.2f\n", cpuSeconds / seconds, ownCpu / seconds);
    // Each process's share apart: the relay's first, then the other PIDs in their order.
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::printf("cpu_share_%zu=%.2f\n", i,
                    static_cast<double>(ticksEach[i]) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                        seconds);
    }
    std::printf("rss_empty_kib=%lld\nrss_rooms_kib=%lld\nrss_held_kib=%lld\nrss_load_kib=%lld\n",
                rssEmpty, rssRooms, rssHeld, rssLoad);
    return 0;
}
