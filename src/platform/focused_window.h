#pragma once

#include <optional>
#include <string>

namespace lecternix {

// Where a key press lands: the window that has the keyboard focus, as far as the desktop tells
// it. One binding per desktop (X11, sway); sessions that do not tell have none.
class FocusedWindow {
public:
    virtual ~FocusedWindow() = default;

    // Any thread; a binding serialises its own questions. The focused window's title as the desktop
    // gives it: any bytes, not always UTF-8. None when the desktop cannot be asked now or no window
    // has the focus.
    virtual std::optional<std::string> focusedWindowTitle() = 0;
};

}  // namespace lecternix
