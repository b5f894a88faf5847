#pragma once

#include <cstdint>
#include <optional>

namespace lecternix {

// Which process owns the window that has the keyboard focus, as far as the desktop tells it (on
// X11 the window's `_NET_WM_PID`). One binding per desktop; sessions that do not tell have none.
class FocusedProcess {
public:
    virtual ~FocusedProcess() = default;

    // Main thread; a short round trip to the desktop. None when the desktop cannot be asked now,
    // no window has the focus, or the window does not name its process.
    virtual std::optional<std::int64_t> focusedProcess() = 0;
};

}  // namespace lecternix
