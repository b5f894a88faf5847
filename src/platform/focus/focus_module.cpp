// The X11 focus binding's module entry (platform/focus/focus_module.h).
#include "platform/focus/focus_module.h"

#include "platform/focus/x11_focused_window.h"

extern "C" lecternix::FocusedWindow* lecternixMakeX11FocusedWindow() {
    return new lecternix::X11FocusedWindow();
}
