#pragma once

#include <mutex>
#include <vector>

#include "dispatch/command.h"
#include "platform/keyboard.h"

namespace lecternix {

// Presses made on worker threads, gathered for the main thread, which writes their activity
// lines and count. The first press after a quiet spell wakes the main thread; presses that come
// while it is still looking at them wait for its next look. A stream of LAN commands so costs
// the main thread one wake per look instead of one per command, and the worker no hand-over.
class GatheredPresses {
public:
    struct Press {
        std::vector<Command> commands;
        std::vector<PressOutcome> pressed;  // one per command
        KeyProfile profile = KeyProfile::Arrows;
    };

    // Any thread. True when the caller must wake the main thread to look: it was not looking.
    bool add(Press press);

    // Main thread. The presses gathered since the last look, oldest first. None ends the
    // looking, so that the next `add` says to wake it again.
    std::vector<Press> take();

private:
    std::mutex mutex_;
    std::vector<Press> gathered_;  // guarded by mutex_
    bool looking_ = false;         // guarded by mutex_
};

}  // namespace lecternix
