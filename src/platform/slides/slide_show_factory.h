#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/slides/focused_slide_show.h"

namespace lecternix {

// The slide of the focused program for the session the process runs in: the focused window's
// process from sway's IPC ($SWAYSOCK set; native and Xwayland windows) or from X11 (an X11
// session: $DISPLAY set, $XDG_SESSION_TYPE not "wayland"), matched to the pdfpc and Okular
// bindings that load. Elsewhere none (null): no other desktop here tells the focused window's
// process. The X11 focus module and the bindings are loaded from `modules`
// (the program's receiverModuleFolder(), platform/module/module_loader.h). Main thread, with a
// Qt event loop running; `changed` as FocusedSlideShow says.
std::unique_ptr<FocusedSlideShow> createFocusedSlideShow(const std::filesystem::path& modules,
                                                         std::function<void()> changed);

}  // namespace lecternix
