#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QObject>
#include <QTimer>

#include "platform/slides/slide_show.h"
#include "platform/slides_uno/impress_office.h"

namespace lecternix {

// LibreOffice Impress over UNO, where the presenter's office accepts on the pipe `pipeName`
// (ImpressOffice). UNO calls wait for their answer, so the office is asked on a thread of this
// binding's own, one question at a time: at each refresh and every `interval`. A question not
// answered within `timeout` counts as not telling (no slide) and its late answer is dropped; no
// other goes out until the thread is free again. The slide is the running show's, for the
// office's process (the process that accepts on the pipe); none while no show runs, and none
// where no office accepts on the pipe.
//
// Teardown: the destructor ends the office's connection, which releases a question still
// waiting for it, and joins the thread before anything it uses goes.
class ImpressSlideShow final : public SlideShow {
public:
    ImpressSlideShow(std::string pipeName, std::function<void()> changed,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds interval);
    ~ImpressSlideShow() override;
    ImpressSlideShow(const ImpressSlideShow&) = delete;
    ImpressSlideShow& operator=(const ImpressSlideShow&) = delete;

    std::optional<Slide> slideOf(std::int64_t pid) const override;
    // Known only while a show runs: the office's process comes with the show's answer.
    bool running() const override;
    void refresh() override;

private:
    void answered(std::uint64_t question, const std::optional<OfficeSlide>& answer);
    void timedOut(std::uint64_t question);
    void takeAnswer();  // main thread: the asking thread's last answer
    void take(std::optional<OfficeSlide> told);
    void work();  // the asking thread

    std::function<void()> changed_;
    std::chrono::milliseconds timeout_;
    QObject context_;  // the asking thread's answers and the time-outs come to the main thread here
    QTimer poll_;
    QTimer expiry_;                    // the question out ends unanswered
    QTimer answerReady_;               // started from the asking thread once `answer_` is set
    std::optional<OfficeSlide> told_;  // what the last answer in time told
    std::uint64_t asked_ = 0;          // the number of the last question asked
    bool awaited_ = false;             // the last question is neither answered nor timed out
    bool out_ = false;                 // the asking thread has a question

    ImpressOffice office_;
    // Guards `wanted_`, `answer_` and `stopping_`, shared with the asking thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t wanted_ = 0;  // the question the asking thread is to answer next
    struct Answer {
        std::uint64_t question = 0;
        std::optional<OfficeSlide> slide;
    };
    std::optional<Answer> answer_;  // the asking thread's last answer, not taken yet
    bool stopping_ = false;
    std::thread asker_;  // declared last: started once everything above exists, joined first
};

}  // namespace lecternix
