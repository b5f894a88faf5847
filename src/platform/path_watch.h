#pragma once

#include <functional>

namespace lecternix {

// Why connections that were open may no longer reach where they did.
enum class PathChange {
    AddressesChanged,  // an address of this machine came or went (a roam, a new network)
    Resumed,           // the machine woke from suspend
};

// Tells the receiver when its open connections may have lost their path, so that a held read
// can be given up and sent again at once instead of waiting to find out.
//
// Threads: main thread only; the handler runs on the main thread.
class PathWatch {
public:
    virtual ~PathWatch() = default;

    // `changed` runs after each change, replacing an earlier handler; an empty one stops the
    // calls. Changes that come together may be told once.
    virtual void setChangeHandler(std::function<void(PathChange change)> changed) = 0;
};

}  // namespace lecternix
