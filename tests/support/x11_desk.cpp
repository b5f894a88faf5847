// The presenter's hands at the computer, for scripted tests: reads one command a line on stdin
// and answers each with one line on stdout, on $DISPLAY.
//   focus PID     gives the keyboard focus to a mapped top-level window whose _NET_WM_PID is
//                 PID (at most two levels below the root) and raises it: "focused 0xWINDOW",
//                 or "none" while the process has no such window
//   press KEYSYM  one press and release of the X keysym named KEYSYM (e.g. Right, Home) with
//                 XTest, synced with the server: "pressed KEYSYM", or "unknown KEYSYM"
// Windows of other programs may vanish while they are looked through; Xlib's errors for them
// are ignored.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

int ignoreError(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

void forEachChild(Display* display, Window parent, const std::function<void(Window)>& visit,
                  int depth = 0) {
    Window root = None;
    Window up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
        visit(children[i]);
        if (depth < 1) forEachChild(display, children[i], visit, depth + 1);
    }
    if (children != nullptr) XFree(children);
}

std::optional<Window> windowOf(Display* display, long pid) {
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    std::optional<Window> found;
    forEachChild(display, DefaultRootWindow(display), [&](Window window) {
        if (found) return;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, window, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1 &&
            static_cast<long>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            found = window;
        }
        if (data != nullptr) XFree(data);
    });
    return found;
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("x11_desk: cannot open $DISPLAY\n", stderr);
        return 1;
    }
    XSetErrorHandler(ignoreError);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string argument;
        words >> command >> argument;
        if (command == "focus") {
            const std::optional<Window> window =
                windowOf(display, std::strtol(argument.c_str(), nullptr, 10));
            if (window) {
                XRaiseWindow(display, *window);
                XSetInputFocus(display, *window, RevertToParent, CurrentTime);
                XSync(display, False);
                std::printf("focused 0x%lx\n", *window);
            } else {
                std::puts("none");
            }
        } else if (command == "press") {
            const KeySym keysym = XStringToKeysym(argument.c_str());
            const KeyCode code = keysym != NoSymbol ? XKeysymToKeycode(display, keysym) : 0;
            if (code == 0) {
                std::printf("unknown %s\n", argument.c_str());
            } else {
                XTestFakeKeyEvent(display, code, True, CurrentTime);
                XTestFakeKeyEvent(display, code, False, CurrentTime);
                XSync(display, False);
                std::printf("pressed %s\n", argument.c_str());
            }
        } else {
            std::printf("unknown %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
