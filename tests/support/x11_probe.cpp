// A focused X11 window that reports every key event it receives on stdout, one line each:
//   press <keysym name> <modifier state in hex>
//   release <keysym name> <modifier state in hex>
// It prints "ready" once it is mapped and holds the input focus, and exits on SIGTERM or when
// its display closes. Tests use it to see exactly what a synthetic key press delivered.
//
// With --pointer the window covers the whole screen, so the pointer is always over it, and it
// reports the pointer's motion too. It first moves the pointer to the screen's centre and prints
// "pointer <x> <y>"; then each line ends in the CLOCK_MONOTONIC time, in nanoseconds, at which
// the event was taken off the connection:
//   motion <root x> <root y> <ns>
//   press <keysym name> <modifier state in hex> <ns>
//   release <keysym name> <modifier state in hex> <ns>
// Benchmarks time a move or a tap to these stamps.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const bool pointer = argc > 1 && std::strcmp(argv[1], "--pointer") == 0;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_probe: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const unsigned width = pointer ? static_cast<unsigned>(DisplayWidth(display, screen)) : 200;
    const unsigned height = pointer ? static_cast<unsigned>(DisplayHeight(display, screen)) : 100;
    const Window window =
        XCreateSimpleWindow(display, root, 0, 0, width, height, 0, BlackPixel(display, screen),
                            WhitePixel(display, screen));
    XStoreName(display, window, "lecternix key probe");
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display, window);

    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    if (pointer) {
        const int x = static_cast<int>(width / 2);
        const int y = static_cast<int>(height / 2);
        XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
        XSync(display, False);
        // Selected after the warp, so its own motion is never reported.
        XSelectInput(display, window,
                     KeyPressMask | KeyReleaseMask | StructureNotifyMask | PointerMotionMask);
        std::printf("pointer %d %d\n", x, y);
    }
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    while (true) {
        XNextEvent(display, &event);
        const long long stamp = monotonicNanoseconds();
        if (pointer && event.type == MotionNotify) {
            std::printf("motion %d %d %lld\n", event.xmotion.x_root, event.xmotion.y_root, stamp);
            std::fflush(stdout);
            continue;
        }
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Index 0 is the keysym without any modifier, so the state column alone tells whether
        // Shift or another modifier was in effect.
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(keysym);
        const char* kind = event.type == KeyPress ? "press" : "release";
        if (pointer) {
            std::printf("%s %s %x %lld\n", kind, name != nullptr ? name : "?", event.xkey.state,
                        stamp);
        } else {
            std::printf("%s %s %x\n", kind, name != nullptr ? name : "?", event.xkey.state);
        }
        std::fflush(stdout);
    }
}
