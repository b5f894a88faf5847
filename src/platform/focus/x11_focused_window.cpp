#include "platform/focus/x11_focused_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <utility>
#include <vector>

#include "platform/xtest/x11_error_handling.h"

namespace lecternix {

namespace {

void markConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// ISO 8859-1, the encoding of STRING properties, as UTF-8.
std::string latin1ToUtf8(const unsigned char* bytes, unsigned long count) {
    std::string text;
    text.reserve(count);
    for (unsigned long i = 0; i < count; ++i) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

}  // namespace

struct X11FocusedWindow::Connection {
    explicit Connection(Display* opened) : display(opened) {}
    ~Connection() {
        const IoErrorsLeftToExitHandler ioErrors;
        XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The 8-bit property `name` of `window` as UTF-8 when its type is UTF8_STRING or STRING
    // (`wanted`); none when it is missing, of another type, or the window is gone.
    std::optional<std::string> textProperty(Window window, Atom name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        refusedSerials.clear();
        const int status =
            XGetWindowProperty(display, window, name, 0, kMaxTitleWords, False, AnyPropertyType,
                               &type, &format, &count, &after, &data);
        std::optional<std::string> text;
        if (status == Success && refusedSerials.empty() && data != nullptr && format == 8) {
            if (type == utf8String) {
                text.emplace(reinterpret_cast<const char*>(data), count);
            } else if (type == XA_STRING) {
                text = latin1ToUtf8(data, count);
            }
        }
        if (data != nullptr) XFree(data);
        return text;
    }

    // The window the window manager calls active, none without one.
    std::optional<Window> activeWindow() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int status =
            XGetWindowProperty(display, DefaultRootWindow(display), netActiveWindow, 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &after, &data);
        std::optional<Window> active;
        if (status == Success && type == XA_WINDOW && format == 32 && count == 1) {
            // Xlib hands 32-bit items to the client as longs.
            const Window window = *reinterpret_cast<const unsigned long*>(data);
            if (window != None) active = window;
        }
        if (data != nullptr) XFree(data);
        return active;
    }

    // The title of `window` or of its nearest ancestor below the root that has one.
    std::optional<std::string> titleFrom(Window window) {
        const Window root = DefaultRootWindow(display);
        for (int depth = 0; depth < kMaxDepth && window != None && window != root; ++depth) {
            if (auto title = textProperty(window, netWmName)) return title;
            if (auto title = textProperty(window, XA_WM_NAME)) return title;
            Window parentRoot = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int childCount = 0;
            refusedSerials.clear();
            if (XQueryTree(display, window, &parentRoot, &parent, &children, &childCount) == 0 ||
                !refusedSerials.empty()) {
                return std::nullopt;
            }
            if (children != nullptr) XFree(children);
            window = parent;
        }
        return std::nullopt;
    }

    // Titles are cut at 4 KiB; windows nested deeper than this are not followed up.
    static constexpr long kMaxTitleWords = 1024;
    static constexpr int kMaxDepth = 16;

    Display* display;
    bool lost = false;
    // Serials of the requests the server refused since the last query began.
    std::vector<unsigned long> refusedSerials;
    Atom netActiveWindow = None;
    Atom netWmName = None;
    Atom utf8String = None;
};

X11FocusedWindow::X11FocusedWindow(std::string displayName) : displayName_(std::move(displayName)) {
    open();
}

X11FocusedWindow::~X11FocusedWindow() = default;

void X11FocusedWindow::open() {
    connection_.reset();
    const IoErrorsLeftToExitHandler ioErrors;
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display == nullptr) return;
    auto connection = std::make_unique<Connection>(display);
    XSetIOErrorExitHandler(display, markConnectionLost, &connection->lost);
    if (!recordRefusedRequests(display, &connection->refusedSerials)) return;
    connection->netActiveWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    connection->netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    connection->utf8String = XInternAtom(display, "UTF8_STRING", False);
    if (connection->lost) return;
    connection_ = std::move(connection);
}

std::optional<std::string> X11FocusedWindow::focusedWindowTitle() {
    if (connection_ == nullptr || connection_->lost) open();
    if (connection_ == nullptr) return std::nullopt;
    const IoErrorsLeftToExitHandler ioErrors;
    Connection& connection = *connection_;
    std::optional<Window> window = connection.activeWindow();
    if (!window) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(connection.display, &focus, &revert);
        // None and PointerRoot are no window.
        if (focus != None && focus != PointerRoot) window = focus;
    }
    std::optional<std::string> title;
    if (window && !connection.lost) title = connection.titleFrom(*window);
    if (connection.lost) {
        connection_.reset();
        return std::nullopt;
    }
    return title;
}

}  // namespace lecternix
