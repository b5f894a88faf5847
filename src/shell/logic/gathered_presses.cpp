/*
 * Queues presses under a mutex, with a flag that lets a single `add` ask for the wake.
 */
#include "shell/logic/gathered_presses.h"

#include <utility>

namespace lecternix {

bool GatheredPresses::add(Press press) {
    const std::lock_guard lock(mutex_);
    gathered_.push_back(std::move(press));
    return !std::exchange(looking_, true);
}

std::vector<GatheredPresses::Press> GatheredPresses::take() {
    const std::lock_guard lock(mutex_);
    // A non-empty take leaves the flag set, so the taker must look again until it gets none, or no
    // later `add` asks for a wake.
    if (gathered_.empty()) looking_ = false;
    return std::exchange(gathered_, {});
}

}  // namespace lecternix
