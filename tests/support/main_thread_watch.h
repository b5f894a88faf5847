#pragma once

#include <algorithm>
#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>

namespace lecternix::test_support {

// Whether `condition` came within the wait, and the longest time the main thread went without
// running a 10 ms timer meanwhile: a binding that blocks the main thread shows as a long gap.
struct Watched {
    bool met = false;
    qint64 longestGapMs = 0;
};

inline Watched watchMainThread(const std::function<bool()>& condition, int waitMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    Watched watched;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        watched.longestGapMs = std::max(watched.longestGapMs, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticker.start(10);
    watched.met = QTest::qWaitFor(condition, waitMs);
    return watched;
}

}  // namespace lecternix::test_support
