#include "platform/qt/qt_main_thread.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

namespace lecternix {
namespace {

// Only the executor's own context object ever receives this type.
constexpr QEvent::Type kTaskEventType = QEvent::User;

class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(std::function<void()> task)
        : QEvent(kTaskEventType), task_(std::move(task)) {}

    void run() const { task_(); }

private:
    std::function<void()> task_;
};

// Runs each TaskEvent the event loop delivers to it. Posted events for one receiver arrive in
// posting order, and the events still queued are dropped when the receiver is destroyed.
class TaskContext final : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() != kTaskEventType) return QObject::event(event);
        static_cast<TaskEvent*>(event)->run();
        return true;
    }
};

}  // namespace

QtMainThreadExecutor::QtMainThreadExecutor() : context_(std::make_unique<TaskContext>()) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        context_->moveToThread(application->thread());
    }
}

QtMainThreadExecutor::~QtMainThreadExecutor() = default;

void QtMainThreadExecutor::post(std::function<void()> task) {
    // The event loop takes ownership of the event.
    QCoreApplication::postEvent(context_.get(), new TaskEvent(std::move(task)));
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
