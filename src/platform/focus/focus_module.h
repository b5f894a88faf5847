#pragma once

// The X11 focus binding as a module (cmake/receiver_modules.cmake): libX11 is loaded only by a
// run on an X11 session. The module defines the function below; the factory finds it by name.
// Both include this header, so they cannot disagree on it.

#include "platform/focused_window.h"

namespace lecternix {

inline constexpr const char* kX11FocusModule = "lecternix-focus-x11.so";

}  // namespace lecternix

// The binding on $DISPLAY, owned by the caller. Main thread.
extern "C" lecternix::FocusedWindow* lecternixMakeX11FocusedWindow();
