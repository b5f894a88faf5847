// The X11 focused process's module entry (platform/focus/focused_process_module.h).
#include "platform/focus/focused_process_module.h"

#include "platform/focus/x11_focused_process.h"

extern "C" lecternix::FocusedProcess* lecternixMakeX11FocusedProcess() {
    return new lecternix::X11FocusedProcess();
}
