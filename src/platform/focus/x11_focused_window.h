#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/focused_window.h"

namespace lecternix {

// The focused window of an X11 display as `X11WindowTitles` finds it, on an XCB connection of
// its own, opened at the first question: where the XTest backend names the window itself, this
// binding may never be asked. A broken connection is opened again at the next question.
class X11FocusedWindow final : public FocusedWindow {
public:
    // `displayName` "" : $DISPLAY. A display that cannot be reached is tried again at each
    // question.
    explicit X11FocusedWindow(std::string displayName = {});
    ~X11FocusedWindow() override;
    X11FocusedWindow(const X11FocusedWindow&) = delete;
    X11FocusedWindow& operator=(const X11FocusedWindow&) = delete;

    std::optional<std::string> focusedWindowTitle() override;

private:
    struct Connection;
    // With `connectionMutex_` held.
    void open();

    std::string displayName_;
    std::mutex connectionMutex_;
    std::unique_ptr<Connection> connection_;  // guarded by connectionMutex_
};

}  // namespace lecternix
