#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/slides/slide_show.h"

namespace lecternix {

// The slide the focused slide show program last told, as the LAN answers read it: a snapshot
// that never changes once published, replaced whole. Threads: `set` on the main thread, `get`
// on any thread.
class SlideSnapshot {
public:
    void set(std::optional<Slide> slide) {
        std::shared_ptr<const Slide> next =
            slide ? std::make_shared<const Slide>(std::move(*slide)) : nullptr;
        const std::lock_guard lock(mutex_);
        slide_.swap(next);
    }
    // Null while no program tells its slide.
    std::shared_ptr<const Slide> get() const {
        const std::lock_guard lock(mutex_);
        return slide_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Slide> slide_;  // guarded by mutex_
};

}  // namespace lecternix
