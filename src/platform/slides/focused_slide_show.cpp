#include "platform/slides/focused_slide_show.h"

#include <algorithm>
#include <utility>

namespace lecternix {

FocusedSlideShow::FocusedSlideShow(std::unique_ptr<FocusedProcess> focus,
                                   std::function<void()> changed)
    : focus_(std::move(focus)), changed_(std::move(changed)) {}

FocusedSlideShow::~FocusedSlideShow() { shows_.clear(); }

void FocusedSlideShow::add(std::unique_ptr<SlideShow> show) {
    if (show) shows_.push_back(std::move(show));
}

void FocusedSlideShow::update() {
    std::optional<Slide> slide;
    // The focus costs a round trip to the desktop (the X server, sway): asked only while some
    // binding's program runs, since otherwise no process has a slide.
    const bool running = focus_ && std::any_of(shows_.begin(), shows_.end(),
                                               [](const auto& show) { return show->running(); });
    if (const auto pid = running ? focus_->focusedProcess() : std::nullopt) {
        for (const auto& show : shows_) {
            slide = show->slideOf(*pid);
            if (slide) break;
        }
    }
    if (slide == current_ && running == running_) return;
    current_ = std::move(slide);
    running_ = running;
    if (changed_) changed_();
}

void FocusedSlideShow::refresh() {
    for (const auto& show : shows_) show->refresh();
    update();
}

}  // namespace lecternix
