#pragma once

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
//
// What a question found stays known while the server's events say it has not changed (property
// events on the root and on the windows looked through, structure events on those): while the
// focus stays, a question is one request, the input focus, whose reply comes after the events
// of every change made before it.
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
    // The root's `_NET_ACTIVE_WINDOW` as the reply to `cookie` gives it; XCB_NONE where unset.
    xcb_window_t activeWindow(xcb_get_property_cookie_t cookie);
    // Hands the queued events to what they invalidate.
    void takeEvents();
    // The process of `window` or of its nearest ancestor that names one, watching the windows
    // asked (and no other) from then on.
    std::optional<std::int64_t> lookUp(xcb_window_t window);
    void selectEvents(xcb_window_t window, std::uint32_t events);

    std::string displayName_;
    xcb_connection_t* xcb_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t netActiveWindow_ = XCB_NONE;
    xcb_atom_t netWmPid_ = XCB_NONE;
    bool clientIds_ = false;  // the server answers X-Resource 1.2's QueryClientIds

    // The root's `_NET_ACTIVE_WINDOW` as last read (XCB_NONE: unset); none once it changed.
    std::optional<xcb_window_t> active_;
    // The focused window last looked up and the process found for it; none once one of the
    // watched windows changed.
    struct Found {
        xcb_window_t window = XCB_NONE;
        std::int64_t pid = 0;
    };
    std::optional<Found> found_;
    // The windows the last look-up asked: their events are selected.
    std::vector<xcb_window_t> watched_;
};

}  // namespace lecternix
