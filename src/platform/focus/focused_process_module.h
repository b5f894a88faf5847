#pragma once

// The X11 binding of FocusedProcess, in the X11 focus module (focus_module.h) beside the window
// titles: libX11 is loaded only by a run on an X11 session.

#include "platform/focused_process.h"

// The binding on $DISPLAY, owned by the caller. Main thread.
extern "C" lecternix::FocusedProcess* lecternixMakeX11FocusedProcess();
