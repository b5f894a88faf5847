#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/focused_window.h"

namespace lecternix {

// The focused window of an X11 display, on an XCB connection of its own: the window manager's
// `_NET_ACTIVE_WINDOW` where it sets one, else the input focus (a bare X server); its title is
// `_NET_WM_NAME` (UTF-8), else `WM_NAME` (Latin-1, turned into UTF-8), of the window or the
// nearest ancestor that has one. The requests of each step go out together, so a title costs
// two round trips, and one while the focus stays on the window the last question found (its
// names are asked along with the first step). X errors (a window gone meanwhile) give no title; a
// broken connection is opened again at the next question.
class X11FocusedWindow final : public FocusedWindow {
public:
    // `displayName` "" : $DISPLAY. Connects now; a display that cannot be reached is tried again
    // at each question.
    explicit X11FocusedWindow(std::string displayName = {});
    ~X11FocusedWindow() override;
    X11FocusedWindow(const X11FocusedWindow&) = delete;
    X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;

    std::optional<std::string> focusedWindowTitle() override;
    // The first step's requests go out at once; the answer reads their replies.
    std::unique_ptr<PendingTitle> askFocusedWindowTitle() override;

private:
    struct Connection;
    class Pending;
    // With `connectionMutex_` held.
    void open();

    std::string displayName_;
    std::mutex connectionMutex_;
    std::unique_ptr<Connection> connection_;  // guarded by connectionMutex_
};

}  // namespace lecternix
