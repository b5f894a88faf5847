#include "platform/qt/qt_main_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace lecternix {

// Only the executor's own context object ever receives this type.
constexpr QEvent::Type kWakeEventType = QEvent::User;

// Lives on the GUI thread and calls back into the executor when it is woken: by the eventfd
// becoming readable, or by a posted wake-up event where there is no eventfd.
class QtMainThreadExecutor::Context final : public QObject {
public:
    explicit Context(QtMainThreadExecutor& executor) : executor_(executor) {
        if (executor.wakeFd_ < 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(executor.wakeFd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
            std::uint64_t wakeups = 0;
            // Reading resets the counter; a post after it writes again and wakes the loop anew.
            if (read(executor_.wakeFd_, &wakeups, sizeof wakeups) < 0) {
                // EAGAIN: another drain already took the wake-up; the queue is still run.
            }
            executor_.runQueued();
        });
    }

    bool event(QEvent* event) override {
        if (event->type() != kWakeEventType) return QObject::event(event);
        executor_.runQueued();
        return true;
    }

    // Moves the watcher along with the context, so both live on the GUI thread.
    void moveWithNotifier(QThread* thread) {
        moveToThread(thread);
        if (notifier_ != nullptr) notifier_->moveToThread(thread);
    }

private:
    QtMainThreadExecutor& executor_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

QtMainThreadExecutor::QtMainThreadExecutor()
    : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), context_(std::make_unique<Context>(*this)) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        context_->moveWithNotifier(application->thread());
    }
}

QtMainThreadExecutor::~QtMainThreadExecutor() {
    context_.reset();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void QtMainThreadExecutor::post(std::function<void()> task) {
    bool wasEmpty = false;
    {
        const std::lock_guard lock(mutex_);
        wasEmpty = queued_.empty();
        queued_.push_back(std::move(task));
    }
    // A queue that was not empty has its wake-up on the way already. The lock is released
    // first, so the woken thread does not have to wait for it.
    if (wasEmpty) wake();
}

void QtMainThreadExecutor::wake() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) == sizeof one) return;
    }
    // The event loop takes ownership of the event.
    QCoreApplication::postEvent(context_.get(), new QEvent(kWakeEventType));
}

void QtMainThreadExecutor::runQueued() {
    // Only the tasks queued by now: one that posts again comes back after the events that wait,
    // as Qt's posted events do. Tasks are taken from the queue one at a time, so that posting
    // order holds even if a nested event loop inside a task calls this again.
    size_t due = 0;
    {
        const std::lock_guard lock(mutex_);
        due = queued_.size();
    }
    for (; due > 0; --due) {
        std::function<void()> task;
        {
            const std::lock_guard lock(mutex_);
            if (queued_.empty()) return;
            task = std::move(queued_.front());
            queued_.pop_front();
        }
        task();
    }
    bool more = false;
    {
        const std::lock_guard lock(mutex_);
        more = !queued_.empty();
    }
    if (more) wake();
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

// A watch that ends inside the notifier's own signal leaves the notifier to the event loop to
// delete (deleting a QObject in its own signal is not allowed); at any other time it deletes it
// at once, so that nothing waits for an event loop that may be gone.
class QtDescriptorWatch final : public DescriptorWatch {
public:
    QtDescriptorWatch(int fd, std::function<void()> readable)
        : notifier_(new QSocketNotifier(fd, QSocketNotifier::Read)),
          state_(std::make_shared<State>()) {
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_,
                         [state = state_, readable = std::move(readable)] {
                             state->inSignal = true;
                             readable();
                             state->inSignal = false;
                         });
    }
    ~QtDescriptorWatch() override {
        notifier_->setEnabled(false);
        if (state_->inSignal) {
            notifier_->deleteLater();
        } else {
            delete notifier_;
        }
    }
    QtDescriptorWatch(const QtDescriptorWatch&) = delete;
    QtDescriptorWatch& operator=(const QtDescriptorWatch&) = delete;

private:
    struct State {
        bool inSignal = false;
    };
    QSocketNotifier* notifier_;  // owned; see the destructor
    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<DescriptorWatch> QtDescriptorWatcher::watchReadable(
    int fd, std::function<void()> readable) {
    return std::make_unique<QtDescriptorWatch>(fd, std::move(readable));
}

std::unique_ptr<RepeatingTimer> QtTimerScheduler::scheduleRepeating(
    std::chrono::milliseconds interval, std::function<void()> tick) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(tick));
}

}  // namespace lecternix
