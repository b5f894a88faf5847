// Whole-cycle HTTP load: each of N threads repeats connect, send one request, read to the end,
// close, and times the whole cycle, so the TCP connect that every request of the receiver pays
// is part of the latency (wrk leaves it out). Every answer is checked: its status line, its
// Content-Length against the body bytes, and the body itself. Bounded by a request count and a
// duration, whichever comes first.
//
// Usage: cycle_client PORT METHOD TARGET STATUS BODY CONNECTIONS SECONDS MAX_REQUESTS
// Prints one line: "requests=N errors=N rps=X p50_us=X p99_us=X". Exits 1 when any answer was
// wrong or missing, after printing the first fault on stderr.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::uint16_t port = 0;
    std::string request;
    std::string expectedStatusLine;
    std::string expectedBody;
    int connections = 1;
    std::chrono::duration<double> duration{1.0};
    long maxRequests = 1;
};

// What is wrong with `answer`, or none when it is the expected one.
std::optional<std::string> answerFault(const Settings& settings, std::string_view answer) {
    if (answer.rfind(settings.expectedStatusLine, 0) != 0) {
        return "status line: " + std::string(answer.substr(0, answer.find('\r')));
    }
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::string("no end of head");
    const std::string_view head = answer.substr(0, headEnd);
    const std::string_view body = answer.substr(headEnd + 4);
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::size_t lengthAt = head.find(kLength);
    if (lengthAt == std::string_view::npos) return std::string("no Content-Length");
    const long length = std::strtol(head.data() + lengthAt + kLength.size(), nullptr, 10);
    if (length < 0 || static_cast<std::size_t>(length) != body.size()) {
        return "Content-Length " + std::to_string(length) + " for " + std::to_string(body.size()) +
               " body bytes";
    }
    if (body != settings.expectedBody) return "body: " + std::string(body);
    return std::nullopt;
}

// One whole cycle; the answer text, or none when the connection failed.
std::optional<std::string> exchange(const Settings& settings) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, settings.request.data(), settings.request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(settings.request.size())) {
        std::string received;
        char buffer[4096];
        for (;;) {
            const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
            if (length <= 0) {
                if (length == 0) answer = std::move(received);
                break;
            }
            received.append(buffer, static_cast<std::size_t>(length));
        }
    }
    close(fd);
    return answer;
}

struct Totals {
    std::mutex mutex;
    std::vector<double> latenciesMicros;
    long errors = 0;
    std::string firstFault;
};

void runWorker(const Settings& settings, Clock::time_point deadline, std::atomic<long>& started,
               Totals& totals) {
    std::vector<double> latencies;
    long errors = 0;
    std::string firstFault;
    while (Clock::now() < deadline && started.fetch_add(1) < settings.maxRequests) {
        const Clock::time_point begin = Clock::now();
        const std::optional<std::string> answer = exchange(settings);
        const Clock::time_point end = Clock::now();
        std::optional<std::string> fault =
            answer ? answerFault(settings, *answer) : std::string("connection failed");
        if (fault) {
            ++errors;
            if (firstFault.empty()) firstFault = std::move(*fault);
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    const std::lock_guard lock(totals.mutex);
    totals.latenciesMicros.insert(totals.latenciesMicros.end(), latencies.begin(), latencies.end());
    totals.errors += errors;
    if (totals.firstFault.empty()) totals.firstFault = firstFault;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: cycle_client PORT METHOD TARGET STATUS BODY CONNECTIONS SECONDS "
                     "MAX_REQUESTS\n");
        return 2;
    }
    Settings settings;
    settings.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    settings.request = std::string(argv[2]) + " " + argv[3] +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\nContent-Length: 0\r\n\r\n";
    settings.expectedStatusLine = std::string("HTTP/1.1 ") + argv[4] + "\r\n";
    settings.expectedBody = argv[5];
    settings.connections = std::clamp(std::atoi(argv[6]), 1, 1024);
    settings.duration = std::chrono::duration<double>(std::clamp(std::atof(argv[7]), 0.1, 600.0));
    settings.maxRequests = std::max(1L, std::atol(argv[8]));

    Totals totals;
    std::atomic<long> started{0};
    const Clock::time_point begin = Clock::now();
    const auto deadline = begin + std::chrono::duration_cast<Clock::duration>(settings.duration);
    std::vector<std::thread> workers;
    for (int i = 0; i < settings.connections; ++i) {
        workers.emplace_back(runWorker, std::cref(settings), deadline, std::ref(started),
                             std::ref(totals));
    }
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    std::vector<double>& latencies = totals.latenciesMicros;
    std::sort(latencies.begin(), latencies.end());
    std::printf("requests=%zu errors=%ld rps=%.0f p50_us=%.1f p99_us=%.1f\n", latencies.size(),
                totals.errors, static_cast<double>(latencies.size()) / seconds,
                percentile(latencies, 0.50), percentile(latencies, 0.99));
    if (totals.errors > 0 || latencies.empty()) {
        std::fprintf(stderr, "cycle_client: %ld faulty answers; first: %s\n", totals.errors,
                     totals.firstFault.c_str());
        return 1;
    }
    return 0;
}
