#pragma once

#include <filesystem>
#include <memory>

#include "platform/focused_window.h"

namespace lecternix {

// The binding of the session the process runs in: sway's IPC where $SWAYSOCK is set, the X11
// display on an X11 session ($DISPLAY set, $XDG_SESSION_TYPE not "wayland"), else none (null):
// other desktops do not tell which window has the focus. The X11 binding is a module loaded from
// `modules` (the program's receiverModuleFolder(), platform/module/module_loader.h).
std::unique_ptr<FocusedWindow> createFocusedWindow(const std::filesystem::path& modules);

}  // namespace lecternix
