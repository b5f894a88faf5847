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
    poll_.start();
    refresh();
}

ImpressSlideShow::~ImpressSlideShow() {
    {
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
    if (out_) return;
    out_ = true;
    awaited_ = true;
    const std::uint64_t question = ++asked_;
    {
        const std::lock_guard lock(mutex_);
        wanted_ = question;
    }
    wake_.notify_one();
    QTimer::singleShot(timeout_, &context_, [this, question] { timedOut(question); });
}

void ImpressSlideShow::answered(std::uint64_t question, const std::optional<OfficeSlide>& answer) {
    out_ = false;
    if (question != asked_ || !awaited_) return;
    awaited_ = false;
    take(answer);
}

void ImpressSlideShow::timedOut(std::uint64_t question) {
    if (question != asked_ || !awaited_) return;
    awaited_ = false;
    take(std::nullopt);
}

void ImpressSlideShow::take(std::optional<OfficeSlide> told) {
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
            wake_.wait(lock, [&] { return stopping_ || wanted_ != answeredUpTo; });
            if (stopping_) return;
            question = answeredUpTo = wanted_;
        }
        std::optional<OfficeSlide> answer = office_.ask();
        // Queued to the main thread; the destructor joins this thread before `context_` goes.
        QMetaObject::invokeMethod(
            &context_, [this, question, answer = std::move(answer)] { answered(question, answer); },
            Qt::QueuedConnection);
    }
}

}  // namespace lecternix
