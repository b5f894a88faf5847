#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/focused_process.h"
#include "platform/slides/slide_show.h"

namespace lecternix {

// The slide of the program that owns the focused window: the bindings' slides matched to the
// focused window's process. Where no binding's program owns it, or it has not told its slide,
// there is none, never a guess from another program. Main thread only.
//
// Teardown: the bindings go first (they may call `update` until destroyed), then the focus.
class FocusedSlideShow {
public:
    // `focus` may be null (a desktop that does not tell): there is never a slide then.
    // `changed` runs on the main thread, from `update`, whenever `current` or `running` changes.
    FocusedSlideShow(std::unique_ptr<FocusedProcess> focus, std::function<void()> changed);
    FocusedSlideShow(const FocusedSlideShow&) = delete;
    FocusedSlideShow& operator=(const FocusedSlideShow&) = delete;
    ~FocusedSlideShow();

    // Takes a binding whose `changed` calls `update` on this object.
    void add(std::unique_ptr<SlideShow> show);

    std::optional<Slide> current() const { return current_; }
    // Whether a slide can be found at all: the focus can be asked and some binding's program
    // runs, as of the last `update`. While not, `refresh` asks nothing of anyone.
    bool running() const { return running_; }

    // Asks the focus again and matches it to the bindings' slides (without asking while no
    // binding's program runs: there is no slide then); calls `changed` when the slide differs
    // from the last one, or `running` changed. A binding's `changed` calls this.
    void update();
    // After a key press: every binding asks its program again, and the focus is asked now.
    void refresh();

private:
    std::unique_ptr<FocusedProcess> focus_;
    std::function<void()> changed_;
    std::optional<Slide> current_;
    bool running_ = false;
    std::vector<std::unique_ptr<SlideShow>> shows_;  // declared last: destroyed first
};

}  // namespace lecternix
