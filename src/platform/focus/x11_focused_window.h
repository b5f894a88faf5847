#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/focused_window.h"

namespace lecternix {

// The focused window of an X11 display, on a connection of its own: the window manager's
// `_NET_ACTIVE_WINDOW` where it sets one, else the input focus (a bare X server); its title is
// `_NET_WM_NAME` (UTF-8), else `WM_NAME` (Latin-1, turned into UTF-8), of the window or the
// nearest ancestor that has one. Protocol errors on the connection (a window gone meanwhile)
// give no title and never reach the process's handler; a broken connection is opened again at
// the next question.
class X11FocusedWindow final : public FocusedWindow {
public:
    // `displayName` "" : $DISPLAY. Opens the connection now; a display that cannot be opened
    // is tried again at each question.
    explicit X11FocusedWindow(std::string displayName = {});
    ~X11FocusedWindow() override;
    X11FocusedWindow(const X11FocusedWindow&) = delete;
    X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;

    std::optional<std::string> focusedWindowTitle() override;

private:
    struct Connection;
    void open();

    std::string displayName_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace lecternix
