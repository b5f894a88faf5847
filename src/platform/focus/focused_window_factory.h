#pragma once

#include <memory>

#include "platform/focused_window.h"

namespace lecternix {

// The binding of the session the process runs in: sway's IPC where $SWAYSOCK is set, the X11
// display on an X11 session ($DISPLAY set, $XDG_SESSION_TYPE not "wayland"), else none (null):
// other desktops do not tell which window has the focus.
std::unique_ptr<FocusedWindow> createFocusedWindow();

}  // namespace lecternix
