// The hand-over to the main thread: the time from a worker thread's post to the task running on
// the main thread while that thread sleeps in its event loop, as a LAN command comes in between
// taps. In turns: the receiver's QtMainThreadExecutor, one Qt posted event per task (how the
// executor woke the main thread before), and the floor of any hand-over to a sleeping thread, one
// eventfd write waking a thread blocked in poll(). Both run with the main thread's Qt event loop as
// the receiver has it: QCoreApplication (headless) and QGuiApplication (the window; offscreen or
// the display's platform, as QT_QPA_PLATFORM says).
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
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
        wake([] {});
        thread_.join();
        close(fd_);
    }
    EventfdFloor(const EventfdFloor&) = delete;
    EventfdFloor& operator=(const EventfdFloor&) = delete;

    // Any thread: the floor thread runs `task` when it wakes. One at a time.
    void wake(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            task_ = std::move(task);
        }
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) != sizeof one) std::abort();
    }

private:
    void run() {
        pollfd watched{fd_, POLLIN, 0};
        while (!stopping_.load()) {
            if (poll(&watched, 1, -1) <= 0) continue;
            std::uint64_t count = 0;
            if (read(fd_, &count, sizeof count) != sizeof count) continue;
            std::function<void()> task;
            {
                const std::lock_guard lock(mutex_);
                task.swap(task_);
            }
            if (task) task();
        }
    }

    int fd_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::function<void()> task_;  // guarded by mutex_
    std::thread thread_;
};

// The way the executor used to wake the GUI thread, kept as a baseline: one Qt posted event per
// task, delivered to an object on the GUI thread.
class PostedEventBaseline {
public:
    PostedEventBaseline() { target_.moveToThread(QCoreApplication::instance()->thread()); }

    void post(std::function<void()> task) {
        QCoreApplication::postEvent(&target_, new TaskEvent(std::move(task)));
    }

private:
    static constexpr QEvent::Type kTaskEventType = QEvent::Type(QEvent::User + 1);
    class TaskEvent final : public QEvent {
    public:
        explicit TaskEvent(std::function<void()> task)
            : QEvent(kTaskEventType), task_(std::move(task)) {}
        void run() const { task_(); }

    private:
        std::function<void()> task_;
    };
    class Target final : public QObject {
    public:
        bool event(QEvent* event) override {
            if (event->type() != kTaskEventType) return QObject::event(event);
            static_cast<TaskEvent*>(event)->run();
            return true;
        }
    };
    Target target_;
};

// One way of handing over, with its samples: the time from the start of the hand-over to the
// woken side running, and the time the worker spent inside the hand-over call.
struct Handover {
    const char* name;
    std::function<void(std::function<void()>)> handOver;
    std::vector<double> latency;
    std::vector<double> call;
};

// Runs `handovers` of each kind in turns from a worker thread, `gap` apart, while the main thread
// runs the application's event loop, then prints the percentiles and the ratios to the floor.
int measure(QCoreApplication& application, const char* name, int handovers,
            std::chrono::milliseconds gap) {
    lecternix::QtMainThreadExecutor executor;
    PostedEventBaseline postedEvents;
    EventfdFloor floor;
    std::atomic<Clock::rep> ranAt{0};
    std::atomic<long> ran{0};
    std::vector<Handover> kinds;
    kinds.push_back(
        {"QtMainThreadExecutor", [&](auto task) { executor.post(std::move(task)); }, {}, {}});
    kinds.push_back(
        {"Qt posted event", [&](auto task) { postedEvents.post(std::move(task)); }, {}, {}});
    kinds.push_back({"eventfd floor", [&](auto task) { floor.wake(std::move(task)); }, {}, {}});
    std::thread worker([&] {
        long expected = 0;
        for (int i = 0; i < handovers; ++i) {
            for (Handover& kind : kinds) {
                std::this_thread::sleep_for(gap);
                const auto start = Clock::now();
                kind.handOver([&] {
                    ranAt.store(Clock::now().time_since_epoch().count());
                    ran.fetch_add(1);
                });
                kind.call.push_back(microseconds(Clock::now() - start));
                ++expected;
                while (ran.load() < expected) std::this_thread::yield();
                kind.latency.push_back(
                    microseconds(Clock::time_point(Clock::duration(ranAt.load())) - start));
            }
        }
        executor.post([&application] { application.quit(); });
    });
    application.exec();
    worker.join();

    std::printf("%s, %d hand-overs of each kind in turns, %lld ms apart:\n", name, handovers,
                static_cast<long long>(gap.count()));
    const Handover& floorKind = kinds.back();
    const double floorP50 = percentile(floorKind.latency, 0.5);
    const double floorP99 = percentile(floorKind.latency, 0.99);
    for (const Handover& kind : kinds) {
        const double p50 = percentile(kind.latency, 0.5);
        const double p99 = percentile(kind.latency, 0.99);
        std::printf(
            "  %-21s to the task: p50 %7.1f us  p99 %7.1f us  ratio to floor p50 %.2f p99 %.2f"
            "  (worker inside the call: p50 %.1f us)\n",
            kind.name, p50, p99, p50 / floorP50, p99 / floorP99, percentile(kind.call, 0.5));
    }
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
