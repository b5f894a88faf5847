#pragma once

#include <functional>
#include <memory>

#include "platform/slides/focused_slide_show.h"

namespace lecternix {

// The slide of the focused program for the session the process runs in: the focused window's
// process from X11 (an X11 session: $DISPLAY set, $XDG_SESSION_TYPE not "wayland"), matched to
// the pdfpc and Okular bindings that load. Elsewhere none (null): no other desktop here tells
// the focused window's process. Main thread, with a Qt event loop running; `changed` as
// FocusedSlideShow says.
std::unique_ptr<FocusedSlideShow> createFocusedSlideShow(std::function<void()> changed);

}  // namespace lecternix
