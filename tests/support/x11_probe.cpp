// A focused X11 window that reports every key event it receives on stdout, one line each:
//   press <keysym name> <modifier state in hex>
//   release <keysym name> <modifier state in hex>
// It prints "ready" once it is mapped and holds the input focus, and exits on SIGTERM or when
// its display closes. Tests use it to see exactly what a synthetic key press delivered.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_probe: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 200, 100, 0,
                            BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, "lecternix key probe");
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display, window);

    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    while (true) {
        XNextEvent(display, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Index 0 is the keysym without any modifier, so the state column alone tells whether
        // Shift or another modifier was in effect.
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(keysym);
        std::printf("%s %s %x\n", event.type == KeyPress ? "press" : "release",
                    name != nullptr ? name : "?", event.xkey.state);
        std::fflush(stdout);
    }
}
