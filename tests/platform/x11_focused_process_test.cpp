// The X11 focused process against the test's own Xvfb (see CMakeLists.txt), with windows this test
// makes and focuses: the `_NET_WM_PID` of the focused window or of its nearest ancestor, and where
// none names one, the process of the client that made the window, as the X server knows it.
#include <unistd.h>

#include <cstdint>
#include <optional>

// Google Test before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/focus/x11_focused_process.h"

namespace lecternix {
namespace {

class X11FocusedProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(display_, nullptr) << "needs the test's Xvfb"; }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // A mapped window below `parent` (the root when none), naming `pid` unless none, made
    // override-redirect (no window manager's, as a full-screen slide show) when asked.
    Window window(std::optional<std::uint32_t> pid, Window parent = 0, bool override = false) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = override ? True : False;
        const Window made = XCreateWindow(
            display_, parent != 0 ? parent : DefaultRootWindow(display_), 0, 0, 50, 50, 0,
            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        if (pid) {
            const unsigned long value = *pid;
            XChangeProperty(display_, made, XInternAtom(display_, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(display_, made);
        XSync(display_, False);
        return made;
    }

    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToNone, CurrentTime);
        XSync(display_, False);
    }

    Display* display_ = XOpenDisplay(nullptr);
};

TEST_F(X11FocusedProcessTest, TheFocusedWindowsNamedProcessElseItsMakersProcess) {
    X11FocusedProcess focused;
    const Window named = window(4242);
    const Window parent = window(4343);
    const Window child = window(std::nullopt, parent);
    const Window show = window(std::nullopt, 0, true);
    const Window unnamed = window(std::nullopt);
    const auto self = static_cast<std::int64_t>(getpid());
    struct Case {
        const char* what;
        Window focus;
        std::optional<std::int64_t> process;
    };
    const Case cases[] = {
        {"a window that names its process", named, 4242},
        {"a window below one that names it", child, 4343},
        {"an override-redirect window naming none: its maker, this test", show, self},
        {"a plain window naming none: its maker", unnamed, self},
        {"the focus follows the pointer: no window", PointerRoot, std::nullopt},
        {"no focus", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        focus(c.focus);
        EXPECT_EQ(focused.focusedProcess(), c.process);
    }
}

}  // namespace
}  // namespace lecternix
