#include "platform/qt/qt_main_thread.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace lecternix {

QtMainThreadExecutor::QtMainThreadExecutor() : context_(std::make_unique<QObject>()) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        context_->moveToThread(application->thread());
    }
}

QtMainThreadExecutor::~QtMainThreadExecutor() = default;

void QtMainThreadExecutor::post(std::function<void()> task) {
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
  public:
    QtRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick)
        : timer_(std::make_unique<QTimer>()) {
        // A precise timer never fires before its interval; a coarse one may come up to 5% early.
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(std::max(interval, std::chrono::milliseconds(1)));
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(),
                         [tick = std::move(tick)] { tick(); });
        timer_->start();
    }

    ~QtRepeatingTimer() override { invalidate(); }

    void invalidate() override { timer_->stop(); }

  private:
    std::unique_ptr<QTimer> timer_;
};

}  // namespace

std::unique_ptr<RepeatingTimer> QtTimerScheduler::scheduleRepeating(
    std::chrono::milliseconds interval, std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}

}  // namespace lecternix
