// Sends one XTest relative pointer motion of DX DY pixels on $DISPLAY, waits until the server
// has taken it, and prints where that server's pointer was before and is after:
//   pointer <x before> <y before> <x after> <y after>
// Tests run it where they cannot open the display themselves (sway's Xwayland admits only the
// user sway runs as). Exits 1 when the display, or its XTEST, is not there.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Place {
    int x = 0;
    int y = 0;
};

Place pointerPlace(Display* display) {
    Window root = 0;
    Window child = 0;
    Place at;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &at.x, &at.y, &windowX,
                  &windowY, &mask);
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: xtest_motion DX DY\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (display == nullptr || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::fprintf(stderr, "xtest_motion: no display with XTEST\n");
        return 1;
    }
    const Place before = pointerPlace(display);
    XTestFakeRelativeMotionEvent(display, std::atoi(argv[1]), std::atoi(argv[2]), CurrentTime);
    XSync(display, False);
    const Place after = pointerPlace(display);
    std::printf("pointer %d %d %d %d\n", before.x, before.y, after.x, after.y);
    XCloseDisplay(display);
    return 0;
}
