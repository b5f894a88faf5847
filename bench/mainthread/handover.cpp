// The hand-over to the main thread: the time from a worker thread's post to the task running on
// the main thread while that thread sleeps in its event loop, as a LAN command comes in between
// taps. Beside it, in turns, the floor of any hand-over to a sleeping thread: one eventfd write
// waking a thread blocked in poll(). Both run with the main thread's Qt event loop as the
// receiver has it: QCoreApplication (headless) and QGuiApplication (the window; offscreen or the
// display's platform, as QT_QPA_PLATFORM says).
//
// Usage: bench_handover [handovers] [core|gui] [gap in ms]   (defaults 2000, core, 1: one
// hand-over of each kind per gap)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>

#include "platform/qt/qt_main_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
}

// A thread blocked in poll() on an eventfd; each wake-up stamps the time it woke.
class EventfdFloor {
public:
    EventfdFloor() : fd_(eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}
    ~EventfdFloor() {
        stopping_.store(true);
        wake();
        thread_.join();
        close(fd_);
    }
    EventfdFloor(const EventfdFloor&) = delete;
    EventfdFloor& operator=(const EventfdFloor&) = delete;

    void wake() const {
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) != sizeof one) std::abort();
    }
    long wakeups() const { return wakeups_.load(); }
    Clock::time_point lastWake() const {
        return Clock::time_point(Clock::duration(wokeAt_.load()));
    }

private:
    void run() {
        pollfd watched{fd_, POLLIN, 0};
        while (!stopping_.load()) {
            if (poll(&watched, 1, -1) <= 0) continue;
            std::uint64_t count = 0;
            if (read(fd_, &count, sizeof count) != sizeof count) continue;
            wokeAt_.store(Clock::now().time_since_epoch().count());
            wakeups_.fetch_add(1);
        }
    }

    int fd_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> wakeups_{0};
    std::atomic<Clock::rep> wokeAt_{0};
    std::thread thread_;
};

// Runs `handovers` of each kind in turns from a worker thread while the main thread runs the
// application's event loop, then prints the medians and 99th percentiles.
int measure(QCoreApplication& application, const char* name, int handovers,
            std::chrono::milliseconds gap) {
    lecternix::QtMainThreadExecutor executor;
    EventfdFloor floor;
    std::vector<double> posted;
    std::vector<double> woken;
    std::atomic<long> ran{0};
    std::atomic<Clock::rep> ranAt{0};
    std::thread worker([&] {
        for (int i = 0; i < handovers; ++i) {
            std::this_thread::sleep_for(gap);
            const auto postedAt = Clock::now();
            executor.post([&] {
                ranAt.store(Clock::now().time_since_epoch().count());
                ran.fetch_add(1);
            });
            while (ran.load() <= i) std::this_thread::yield();
            posted.push_back(
                microseconds(Clock::time_point(Clock::duration(ranAt.load())) - postedAt));

            std::this_thread::sleep_for(gap);
            const auto wokenAt = Clock::now();
            floor.wake();
            while (floor.wakeups() <= i) std::this_thread::yield();
            woken.push_back(microseconds(floor.lastWake() - wokenAt));
        }
        executor.post([&application] { application.quit(); });
    });
    application.exec();
    worker.join();
    const double postP50 = percentile(posted, 0.5);
    const double postP99 = percentile(posted, 0.99);
    const double floorP50 = percentile(woken, 0.5);
    const double floorP99 = percentile(woken, 0.99);
    std::printf("%s, %d hand-overs each, %lld ms apart:\n", name, handovers,
                static_cast<long long>(gap.count()));
    std::printf("  post to task run: p50 %7.1f us  p99 %7.1f us\n", postP50, postP99);
    std::printf("  eventfd floor:    p50 %7.1f us  p99 %7.1f us   ratio p50 %.2f p99 %.2f\n",
                floorP50, floorP99, postP50 / floorP50, postP99 / floorP99);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int handovers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const std::string kind = argc > 2 ? argv[2] : "core";
    const std::chrono::milliseconds gap(argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
    if (kind == "gui") {
        QGuiApplication application(argc, argv);
        return measure(application, "QGuiApplication", handovers, gap);
    }
    QCoreApplication application(argc, argv);
    return measure(application, "QCoreApplication", handovers, gap);
}
