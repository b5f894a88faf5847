// Gives the input focus to a program's window and presses keys into it with XTest, as a
// presenter at the computer would:
//   x11_focus PID [KEYSYM...]
// Waits (20 s at most) for a mapped top-level window whose _NET_WM_PID is PID (at most two
// levels below the root), focuses it, presses and releases each keysym (XStringToKeysym names:
// Right, End, ...) in order, prints "focused" and exits 0; exits 1 when no such window comes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Windows of the program come and go while they are looked through.
int ignoreError(Display*, XErrorEvent*) { return 0; }

bool hasPid(Display* display, Window window, unsigned long pid) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return false;
    }
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL,
                                          &type, &format, &count, &after, &data) == Success &&
                       data != nullptr && format == 32 && count == 1 &&
                       *reinterpret_cast<unsigned long*>(data) == pid;
    if (data != nullptr) XFree(data);
    return found;
}

// The window of `pid` among `parent`'s children and theirs, or None.
Window windowOf(Display* display, Window parent, unsigned long pid, int depth) {
    Window root = None;
    Window up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        if (hasPid(display, children[i], pid)) {
            found = children[i];
        } else if (depth > 1) {
            found = windowOf(display, children[i], pid, depth - 1);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: x11_focus PID [KEYSYM...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_focus: cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignoreError);
    const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    Window window = None;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((window = windowOf(display, DefaultRootWindow(display), pid, 2)) == None &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window == None) {
        std::fprintf(stderr, "x11_focus: no window of process %lu\n", pid);
        XCloseDisplay(display);
        return 1;
    }
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    for (int i = 2; i < argc; ++i) {
        const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[i]));
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }
    std::printf("focused\n");
    std::fflush(stdout);
    XCloseDisplay(display);
    return 0;
}
