#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lecternix::test {

// Finds and drives the top-level windows of other processes on the test's X display.
class X11Windows {
public:
    // Windows come and go while they are looked at (Qt destroys a closed window's X window), so
    // errors about vanished windows are ignored.
    X11Windows() : display_(XOpenDisplay(nullptr)) {
        // Xlib's default handler ends the process on a protocol error. The handler is
        // process-wide, so it covers other Xlib connections in the test process too.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~X11Windows() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool connected() const { return display_ != nullptr; }

    // The top-level window of process `pid` titled `title` (UTF-8), if there is one.
    std::optional<Window> find(long pid, const std::string& title) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // Only direct children of the root are compared, so the wanted window must not sit inside
        // a window manager's frame.
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            return std::nullopt;
        }
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            if (cardinal(children[i], "_NET_WM_PID") == pid &&
                utf8(children[i], "_NET_WM_NAME") == title) {
                found = children[i];
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    bool isViewable(Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return false;
        return attributes.map_state == IsViewable;
    }

    // Whether process `pid` shows a window titled `title`.
    bool shows(long pid, const std::string& title) {
        const std::optional<Window> window = find(pid, title);
        return window && isViewable(*window);
    }

    // Waits up to `timeout` until `shows` answers `shown`.
    bool waitUntilShows(long pid, const std::string& title, bool shown,
                        std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (shows(pid, title) == shown) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look after the deadline, so a change during the final 20 ms sleep counts and a
        // zero timeout still checks once.
        return shows(pid, title) == shown;
    }

    // What a window manager's close button sends.
    void requestClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        // XSendEvent only queues the request; without the flush the event could stay in the
        // client's buffer while the test waits.
        XFlush(display_);
    }

    // The top-level window whose WM_NAME is `name` (a plain Xlib client such as the key probe).
    std::optional<Window> findNamed(const std::string& name) {
        std::optional<Window> found;
        for (const Window window : topLevels()) {
            char* title = nullptr;
            if (XFetchName(display_, window, &title) != 0 && title != nullptr) {
                if (name == title) found = window;
                XFree(title);
            }
            if (found) break;
        }
        return found;
    }

    // The window that has the input focus (None or PointerRoot when no window has it).
    Window focused() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }

    // The viewable top-level windows of process `pid` stacked above `window`.
    std::vector<Window> viewableAbove(Window window, long pid) {
        std::vector<Window> above;
        bool passed = false;
        // XQueryTree lists the root's children from the bottom of the stack to the top.
        for (const Window child : topLevels()) {
            if (passed && cardinal(child, "_NET_WM_PID") == pid && isViewable(child)) {
                above.push_back(child);
            }
            passed = passed || child == window;
        }
        return above;
    }

    // The window's content as the X server holds it (a window nothing covers), or a null image.
    XImage* image(Window window) {
        const auto [width, height] = size(window);
        if (width <= 0 || height <= 0) return nullptr;
        return XGetImage(display_, window, 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), AllPlanes, ZPixmap);
    }

    // The window's size in pixels.
    std::pair<int, int> size(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return {attributes.width, attributes.height};
    }

private:
    // The root's children, bottom of the stack first.
    std::vector<Window> topLevels() {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> windows;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
            windows.assign(children, children + count);
        }
        if (children != nullptr) XFree(children);
        return windows;
    }

    long cardinal(Window window, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Stays -1 for a window without a usable property, which matches no real pid.
        long value = -1;
        // The 1 asks for one 32-bit unit, yet Xlib hands format 32 items back as longs, hence the
        // cast to long.
        if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1,
                               False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr && items == 1 && format == 32) {
            value = *reinterpret_cast<long*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    std::string utf8(Window window, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string value;
        // The length counts 4-byte units, so up to 4096 bytes of title are read; a longer title
        // comes back cut and does not match.
        if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024,
                               False, XInternAtom(display_, "UTF8_STRING", False), &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && format == 8) {
            value.assign(reinterpret_cast<const char*>(data), items);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    Display* display_;
};

}  // namespace lecternix::test
