/*
 * Shows the office's slide without making the main thread wait. `refresh` numbers a question and
 * hands it over in `wanted_`; `work`, on its own thread, puts it to `office_`, leaves the result
 * in `answer_` and queues a start of `answerReady_`, whose tick brings it back through
 * `takeAnswer` to `take`. Only the hand-over fields need the mutex: `told_`, `asked_`, `awaited_`
 * and `out_` stay with the main thread.
 */
#include "platform/slides_uno/impress_slide_show.h"

#include <utility>

#include <QMetaObject>

namespace lecternix {

ImpressSlideShow::ImpressSlideShow(std::string pipeName, std::function<void()> changed,
                                   std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds interval)
    : changed_(std::move(changed)),
      timeout_(timeout),
      office_(std::move(pipeName)),
      asker_([this] { work(); }) {
    poll_.setInterval(static_cast<int>(interval.count()));
    QObject::connect(&poll_, &QTimer::timeout, &context_, [this] { refresh(); });
    expiry_.setSingleShot(true);
    expiry_.setInterval(static_cast<int>(timeout_.count()));
    QObject::connect(&expiry_, &QTimer::timeout, &context_, [this] { timedOut(asked_); });
    answerReady_.setSingleShot(true);
    answerReady_.setInterval(0);
    QObject::connect(&answerReady_, &QTimer::timeout, &context_, [this] { takeAnswer(); });
    poll_.start();
    refresh();
}

ImpressSlideShow::~ImpressSlideShow() {
    {
        // Under the mutex, so the flag cannot change between the thread's check of it and its
        // wait, which would lose the wake-up.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    office_.abandon();
    asker_.join();
}

bool ImpressSlideShow::running() const { return told_.has_value(); }

std::optional<Slide> ImpressSlideShow::slideOf(std::int64_t pid) const {
    if (!told_ || told_->pid != pid) return std::nullopt;
    return told_->slide;
}

void ImpressSlideShow::refresh() {
    // A timed-out question still holds the thread, so `out_` stays set until its answer comes
    // back, however late.
    if (out_) return;
    out_ = true;
    awaited_ = true;
    const std::uint64_t question = ++asked_;
    {
        const std::lock_guard lock(mutex_);
        wanted_ = question;
    }
    wake_.notify_one();
    expiry_.start();
}

void ImpressSlideShow::takeAnswer() {
    std::optional<Answer> answer;
    {
        const std::lock_guard lock(mutex_);
        answer = std::exchange(answer_, std::nullopt);
    }
    if (answer) answered(answer->question, answer->slide);
}

void ImpressSlideShow::answered(std::uint64_t question, const std::optional<OfficeSlide>& answer) {
    out_ = false;
    if (question != asked_ || !awaited_) return;
    awaited_ = false;
    take(answer);
}

void ImpressSlideShow::timedOut(std::uint64_t question) {
    // An answer in time does not stop `expiry_`; its tick then finds `awaited_` false and ends
    // here.
    if (question != asked_ || !awaited_) return;
    awaited_ = false;
    take(std::nullopt);
}

void ImpressSlideShow::take(std::optional<OfficeSlide> told) {
    // Polls that tell nothing new end here, so `changed_` is called on a difference only.
    if (told == told_) return;
    told_ = std::move(told);
    if (changed_) changed_();
}

void ImpressSlideShow::work() {
    std::uint64_t answeredUpTo = 0;
    while (true) {
        std::uint64_t question = 0;
        {
            std::unique_lock lock(mutex_);
            // Comparing numbers rather than relying on the notification also catches a question
            // asked before this wait began.
            wake_.wait(lock, [&] { return stopping_ || wanted_ != answeredUpTo; });
            if (stopping_) return;
            question = answeredUpTo = wanted_;
        }
        std::optional<OfficeSlide> slide = office_.ask();
        {
            const std::lock_guard lock(mutex_);
            answer_ = Answer{question, std::move(slide)};
        }
        // The answer is taken on the main thread; the destructor joins this thread before the
        // timer goes, and Qt drops a call queued to a timer that went.
        QMetaObject::invokeMethod(&answerReady_, "start", Qt::QueuedConnection);
    }
}

}  // namespace lecternix
