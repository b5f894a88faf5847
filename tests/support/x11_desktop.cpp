/*
 * Finds windows by walking the X window tree and drives them through focus, pointer and XTest key
 * requests. Both searches pass a callback to one tree walk and keep the first viewable match. The
 * methods share one display connection and use it unchecked, so open() must have returned true
 * before any of them is called. Those that change something end in XSync, so the server has
 * processed their requests on return.
 */
#include "support/x11_desktop.h"

#include <functional>

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace lecternix::test_support {
namespace {

int ignoreError(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

// Visits the children of `parent`, and theirs down to `levels` levels below it.
void forEachChild(Display* display, Window parent, int levels,
                  const std::function<void(Window)>& visit) {
    Window root = None;
    Window up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
        visit(children[i]);
        // A window is visited before its own children, so a matching outer window wins over one
        // nested in it.
        if (levels > 1) forEachChild(display, children[i], levels - 1, visit);
    }
    if (children != nullptr) XFree(children);
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

}  // namespace

X11Desktop::X11Desktop()
    : display_(XOpenDisplay(nullptr)), previousHandler_(XSetErrorHandler(ignoreError)) {}

// Closing the display flushes pending requests and can still bring in errors, so the ignoring
// handler stays installed until that is done.
X11Desktop::~X11Desktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previousHandler_);
}

std::optional<Window> X11Desktop::windowOf(long pid) {
    const Atom netWmPid = XInternAtom(display_, "_NET_WM_PID", False);
    std::optional<Window> found;
    forEachChild(display_, DefaultRootWindow(display_), 2, [&](Window window) {
        // The walk cannot be stopped early; once a match is found, the remaining visits return
        // here.
        if (found || !viewable(display_, window)) return;
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Xlib hands back format 32 items as longs, even where long is 64 bits, hence the cast to
        // unsigned long.
        if (XGetWindowProperty(display_, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1 &&
            static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            found = window;
        }
        if (data != nullptr) XFree(data);
    });
    return found;
}

std::optional<Window> X11Desktop::windowNamed(const std::string& prefix) {
    std::optional<Window> found;
    forEachChild(display_, DefaultRootWindow(display_), 1, [&](Window window) {
        if (found || !viewable(display_, window)) return;
        char* name = nullptr;
        if (XFetchName(display_, window, &name) != 0 && name != nullptr &&
            std::string(name).starts_with(prefix)) {
            found = window;
        }
        if (name != nullptr) XFree(name);
    });
    return found;
}

Window X11Desktop::ownWindow() {
    const Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
}

// The window must be viewable: otherwise the server answers XSetInputFocus with an error, which is
// ignored, and the focus stays where it was.
void X11Desktop::focus(Window window) {
    XRaiseWindow(display_, window);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void X11Desktop::pointInto(Window window) {
    // The target is relative to the window's origin: for a window at 50,20 the pointer lands at
    // 150,120.
    XWarpPointer(display_, None, window, 0, 0, 0, 0, 100, 100);
    XSync(display_, False);
}

bool X11Desktop::press(KeySym keysym, bool control) {
    const KeyCode code = keysym != NoSymbol ? XKeysymToKeycode(display_, keysym) : 0;
    if (code == 0) return false;
    const KeyCode controlCode = XKeysymToKeycode(display_, XK_Control_L);
    if (control) XTestFakeKeyEvent(display_, controlCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(display_, controlCode, False, CurrentTime);
    XSync(display_, False);
    return true;
}

}  // namespace lecternix::test_support
