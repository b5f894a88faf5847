#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/focused_process.h"
#include "platform/slides/slide_show.h"

namespace lecternix::test_support {

// A slide show binding whose programs' slides the test sets; `tellChange` calls its `changed`
// as a real binding does when its program told something. Counts its refreshes.
class FakeSlideShow final : public SlideShow {
public:
    explicit FakeSlideShow(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

    std::optional<Slide> slideOf(std::int64_t pid) const override {
        const auto found = slides_.find(pid);
        return found != slides_.end() ? std::optional<Slide>(found->second) : std::nullopt;
    }
    bool running() const override { return !slides_.empty(); }
    void refresh() override { ++refreshes; }

    void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }
    void set(std::int64_t pid, Slide slide) { slides_[pid] = std::move(slide); }
    void forget(std::int64_t pid) { slides_.erase(pid); }
    void tellChange() {
        if (changed_) changed_();
    }

    int refreshes = 0;

private:
    std::function<void()> changed_;
    std::map<std::int64_t, Slide> slides_;
};

// The focused window's process as the test sets it; counts the questions.
class FakeFocusedProcess final : public FocusedProcess {
public:
    std::optional<std::int64_t> focusedProcess() override {
        ++questions;
        return pid;
    }

    std::optional<std::int64_t> pid;
    int questions = 0;
};

}  // namespace lecternix::test_support
