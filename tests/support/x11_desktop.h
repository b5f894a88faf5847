#pragma once

#include <optional>
#include <string>

// Include this header after Qt's: Xlib's macros (Bool, Status, None) would break them.
#include <X11/Xlib.h>

namespace lecternix::test_support {

// A test's own connection to its X server ($DISPLAY): finds a program's window, gives windows
// the focus and presses keys with XTest, as a presenter at the computer would. Windows of other
// programs come and go while they are looked through: while one of these lives, Xlib's errors
// for a window that has gone are ignored (Xlib's own handler would end the process); the
// previous handler comes back when it goes. Not thread-safe; any one thread.
class X11Desktop {
public:
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool open() const { return display_ != nullptr; }

    // A mapped top-level window whose `_NET_WM_PID` is `pid` (at most two levels below the
    // root, for window managers that reparent).
    std::optional<Window> windowOf(long pid);
    // A mapped window just below the root whose name starts with `prefix`.
    std::optional<Window> windowNamed(const std::string& prefix);
    // A plain window of the test's own, mapped, naming no process.
    Window ownWindow();

    // Raises `window` and gives it the keyboard focus.
    void focus(Window window);
    // Puts the pointer inside `window`, as over a full-screen show.
    void pointInto(Window window);
    // One press and release of `keysym`, with Control held around it when `control`, synced
    // with the server; false (and nothing pressed) when the keyboard has no key for it.
    bool press(KeySym keysym, bool control = false);

private:
    Display* display_;
    XErrorHandler previousHandler_;
};

}  // namespace lecternix::test_support
