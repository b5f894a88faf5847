#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/focused_process.h"

namespace lecternix {

// The process of the focused X11 window: the window manager's `_NET_ACTIVE_WINDOW` where it
// sets one, else the input focus (a bare X server), and the `_NET_WM_PID` of that window or of
// its nearest ancestor that has one. Where none has one (an override-redirect window such as
// LibreOffice's slide show under its X11 plugin), the local process of the client that made the
// window, as the X server knows it (X-Resource 1.2 QueryClientIds). On an XCB connection of its
// own, opened at the first question and again after it broke. A `_NET_WM_PID` is the one the
// client wrote: a window of a remote client names a process of another machine, which no local
// program's bus name matches.
class X11FocusedProcess final : public FocusedProcess {
public:
    // `displayName` "" : $DISPLAY.
    explicit X11FocusedProcess(std::string displayName = {});
    ~X11FocusedProcess() override;
    X11FocusedProcess(const X11FocusedProcess&) = delete;
    X11FocusedProcess& operator=(const X11FocusedProcess&) = delete;

    std::optional<std::int64_t> focusedProcess() override;

private:
    bool open();
    // The local process of the client that made `window`; none for a remote client or a server
    // without X-Resource 1.2.
    std::optional<std::int64_t> clientProcess(xcb_window_t window);
    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type);

    std::string displayName_;
    xcb_connection_t* xcb_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t netActiveWindow_ = XCB_NONE;
    xcb_atom_t netWmPid_ = XCB_NONE;
    bool clientIds_ = false;  // the server answers X-Resource 1.2's QueryClientIds
};

}  // namespace lecternix
