/*
 * Checks, against a live Qt event loop, that posted tasks run later, in order and one at a time on
 * the main thread, and that repeating timers tick on time and stop when told. Each test posts or
 * schedules first, then turns the loop through QTest::qWaitFor or spinFor, and finally compares
 * what the callbacks recorded in its local variables. Nothing is delivered between those turns,
 * which is what lets a test queue several tasks or read a counter without a race. The callbacks
 * hold references to those locals, so they must not run once the test has returned.
 */
#include "platform/qt/qt_main_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QtTest/QTest>

namespace lecternix {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the event loop for `duration`, so that anything due in that time is delivered.
void spinFor(milliseconds duration) {
    const auto end = steady_clock::now() + duration;
    while (steady_clock::now() < end) {
        // processEvents returns early when nothing is pending, so the surrounding loop keeps
        // polling until the deadline; the 5 ms cap keeps a steady stream of events from holding
        // one call far past it.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

TEST(QtMainThreadExecutor, RunsTasksLaterInPostingOrder) {
    QtMainThreadExecutor executor;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        executor.post([&order, &executor, i] {
            order.push_back(i);
            // A task posted from a task comes after everything already queued.
            if (i == 3) executor.post([&order] { order.push_back(100); });
        });
        EXPECT_TRUE(order.empty()) << "task ran inside post";
    }
    // All 50 tasks are queued before the loop first turns, so the one posted by task 3 lands
    // behind task 49 and 100 is the 51st entry.
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 51; }, 5000));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), 100);
}

TEST(QtMainThreadExecutor, TasksPostedFromWorkersRunOnTheGuiThreadInEachWorkersOrder) {
    QtMainThreadExecutor executor;
    constexpr int kWorkers = 4;
    constexpr int kTasksEach = 200;
    struct Record {
        int worker;
        int index;
        bool onGuiThread;
    };
    // Needs no lock: the workers only post, and the push_back happens inside the tasks, which are
    // expected on the GUI thread.
    std::vector<Record> records;
    QThread* const guiThread = QCoreApplication::instance()->thread();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kTasksEach; ++i) {
                executor.post([&, w, i] {
                    records.push_back({w, i, QThread::currentThread() == guiThread});
                });
            }
        });
    }
    // The GUI thread blocks here without turning its loop, so post must return without waiting for
    // its task to run.
    for (auto& worker : workers) worker.join();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return records.size() == static_cast<size_t>(kWorkers * kTasksEach); }, 5000));
    // Holds the index due next from each worker. Workers may interleave, so (0,0), (1,0), (0,1)
    // passes, while (0,1) before (0,0) fails.
    std::vector<int> next(kWorkers, 0);
    for (const Record& record : records) {
        EXPECT_TRUE(record.onGuiThread);
        EXPECT_EQ(record.index, next[record.worker]) << "worker " << record.worker;
        next[record.worker] = record.index + 1;
    }
}

TEST(QtMainThreadExecutor, TasksNeverOverlapEvenWhenOneRunsANestedEventLoop) {
    QtMainThreadExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(0);
        // As a modal dialog would; the tasks posted meanwhile wait until this one returns.
        spinFor(milliseconds(30));
        order.push_back(99);
    });
    // These are already queued when the first task spins its nested loop; if that loop ran them, 1
    // to 5 would stand between 0 and 99.
    for (int i = 1; i <= 5; ++i) executor.post([&order, i] { order.push_back(i); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 7; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{0, 99, 1, 2, 3, 4, 5}));
}

TEST(QtMainThreadExecutor, ATaskThatPostsItselfAgainLetsTimerTicksIn) {
    QtMainThreadExecutor executor;
    QtTimerScheduler scheduler;
    int ticks = 0;
    auto timer = scheduler.scheduleRepeating(milliseconds(5), [&] { ++ticks; });
    bool reposting = true;
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        if (reposting) executor.post(again);
    };
    executor.post(again);
    // If reposted tasks starved the loop, ticks would never reach 3.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000));
    reposting = false;
    EXPECT_GT(runs, 3);
    // Lets the last queued run finish without reposting while the locals it refers to still exist.
    spinFor(milliseconds(20));
}

TEST(QtMainThreadExecutor, RunsTasksInOrderWhenNoDescriptorIsLeftForItsWakeUp) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A limit just above the descriptors open now, then every one left taken.
    const int firstFree = dup(0);
    // dup returns the lowest free number, so every descriptor below firstFree is in use.
    ASSERT_GE(firstFree, 0);
    close(firstFree);
    rlimit lowered = saved;
    // Only the soft limit drops, so it can be raised again without privileges. With firstFree at
    // 10 the limit is 14, leaving at most 10 to 13 to take.
    lowered.rlim_cur = static_cast<rlim_t>(firstFree) + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) taken.push_back(fd);
    // Confirms that the loop ended because descriptors ran out and not through another dup
    // failure.
    ASSERT_EQ(errno, EMFILE);

    // Made while no descriptor is left, so it has no eventfd; the descriptors are given back
    // before anything runs (sanitizer reports need some).
    auto executor = std::make_unique<QtMainThreadExecutor>();
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::vector<int> order;
    for (int i = 0; i < 20; ++i) executor->post([&order, i] { order.push_back(i); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == 20; }, 5000));
    // The executor was declared before `order` and would outlive it, so it is destroyed here while
    // any task left after a timeout still has a valid reference.
    executor.reset();
    // Bounded by what arrived, not by 20, because a timed-out wait above does not end the test.
    for (int i = 0; i < static_cast<int>(order.size()); ++i) EXPECT_EQ(order[i], i);
}

TEST(QtMainThreadExecutor, DropsTasksStillQueuedWhenDestroyed) {
    bool ran = false;
    {
        QtMainThreadExecutor executor;
        executor.post([&ran] { ran = true; });
    }
    // Gives any wake-up left over from the destroyed executor time to be delivered.
    spinFor(milliseconds(50));
    EXPECT_FALSE(ran);
}

TEST(QtTimerScheduler, FirstTickComesOneIntervalAfterSchedulingThenRepeats) {
    QtTimerScheduler scheduler;
    constexpr milliseconds kInterval(40);
    std::vector<steady_clock::time_point> ticks;
    // Taken before scheduling, so delay in the call can only lengthen the measured gap. Only the
    // lower bound is checked: a tick after 55 ms passes, one after 39 ms fails.
    const auto scheduledAt = steady_clock::now();
    auto timer =
        scheduler.scheduleRepeating(kInterval, [&] { ticks.push_back(steady_clock::now()); });
    EXPECT_TRUE(ticks.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.size() >= 3; }, 5000));
    EXPECT_GE(ticks[0] - scheduledAt, kInterval);
}

TEST(QtTimerScheduler, NoTickAfterInvalidation) {
    QtTimerScheduler scheduler;
    constexpr milliseconds kInterval(5);

    int invalidatedTicks = 0;
    auto invalidated = scheduler.scheduleRepeating(kInterval, [&] { ++invalidatedTicks; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return invalidatedTicks >= 2; }, 5000));
    invalidated->invalidate();
    // The loop does not turn between invalidation and this read, so any later increase is a tick
    // that came too late.
    const int atInvalidation = invalidatedTicks;

    int destroyedTicks = 0;
    auto destroyed = scheduler.scheduleRepeating(kInterval, [&] { ++destroyedTicks; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return destroyedTicks >= 2; }, 5000));
    destroyed.reset();
    const int atDestruction = destroyedTicks;

    // A handle that stops itself from inside its tick, once by invalidating and once by dropping
    // its own handle.
    int selfInvalidatedTicks = 0;
    // Declared empty first so the callback can refer to the handle; it is assigned before the loop
    // turns, hence before the first tick.
    std::unique_ptr<RepeatingTimer> selfInvalidated;
    selfInvalidated = scheduler.scheduleRepeating(kInterval, [&] {
        ++selfInvalidatedTicks;
        selfInvalidated->invalidate();
    });
    int selfDestroyedTicks = 0;
    std::unique_ptr<RepeatingTimer> selfDestroyed;
    selfDestroyed = scheduler.scheduleRepeating(kInterval, [&] {
        ++selfDestroyedTicks;
        // Destroys the timer while its own callback is still running, so the scheduler must cope
        // with that on return.
        selfDestroyed.reset();
    });

    // A witness timer shows the event loop kept delivering ticks meanwhile.
    int witnessTicks = 0;
    auto witness = scheduler.scheduleRepeating(kInterval, [&] { ++witnessTicks; });
    // Twenty ticks at 5 ms take about 100 ms, long enough for a timer that was still running to
    // raise its count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return witnessTicks >= 20; }, 5000));

    EXPECT_EQ(invalidatedTicks, atInvalidation);
    EXPECT_EQ(destroyedTicks, atDestruction);
    EXPECT_EQ(selfInvalidatedTicks, 1);
    EXPECT_EQ(selfDestroyedTicks, 1);
    EXPECT_EQ(selfDestroyed, nullptr);
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    // Must exist before the tests run: its thread is the one they compare against, and its event
    // loop delivers their tasks and ticks.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
