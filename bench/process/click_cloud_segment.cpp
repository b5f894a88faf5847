// Switches a running window receiver to its cloud segment the way a user does, with a mouse
// click: finds the viewable top-level window of process PID, locates the selected mode segment
// by its highlight colour in the window's image, and clicks just right of it, inside the other
// segment. Used by bench/process/idle.sh to give the window receiver a polled room.
//
// Usage: click_cloud_segment PID. Exits 1 when there is no such window or no highlighted
// segment within 10 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

std::optional<long> windowPid(Display* display, Window window) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<long> pid;
    if (data != nullptr && items == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
}

std::optional<Window> findWindow(Display* display, long pid) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && windowPid(display, children[i]) == pid) {
            found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
};

// The bounding box of the segment highlight (a saturated blue) in the window's image.
Box highlightBox(Display* display, Window window, const XWindowAttributes& attributes) {
    Box box;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return box;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int red = static_cast<int>((pixel & image->red_mask) >> 16);
            const int green = static_cast<int>((pixel & image->green_mask) >> 8);
            const int blue = static_cast<int>(pixel & image->blue_mask);
            if (blue > 170 && red < 90 && green > 110 && green < 170) {
                if (x < box.left) box.left = x;
                if (x > box.right) box.right = x;
                if (y < box.top) box.top = y;
                if (y > box.bottom) box.bottom = y;
            }
        }
    }
    XDestroyImage(image);
    return box;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: click_cloud_segment PID\n");
        return 2;
    }
    const long pid = std::atol(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<Window> window = findWindow(display, pid)) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display, *window, &attributes);
            const Box box = highlightBox(display, *window, attributes);
            if (!box.empty()) {
                int x = 0;
                int y = 0;
                Window child = 0;
                XTranslateCoordinates(display, *window, DefaultRootWindow(display), box.right + 40,
                                      (box.top + box.bottom) / 2, &x, &y, &child);
                XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
                XTestFakeButtonEvent(display, 1, True, CurrentTime);
                XTestFakeButtonEvent(display, 1, False, CurrentTime);
                XSync(display, False);
                XCloseDisplay(display);
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "click_cloud_segment: no receiver window with a segment for %ld\n", pid);
    XCloseDisplay(display);
    return 1;
}
