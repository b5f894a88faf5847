#include "platform/focus/x11_focused_window.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace lecternix {

namespace {

// Titles are cut at 4 KiB; windows nested deeper than this are not followed up.
constexpr std::uint32_t kMaxTitleWords = 1024;
constexpr int kMaxDepth = 16;
// The input focus when it follows the pointer, which names no window.
constexpr xcb_window_t kPointerRoot = 1;

// Frees an XCB reply when it goes.
template <typename Reply>
struct ReplyPtr {
    Reply* reply = nullptr;
    ReplyPtr() = default;
    explicit ReplyPtr(Reply* taken) : reply(taken) {}
    ~ReplyPtr() { std::free(reply); }  // NOLINT: XCB allocates replies with malloc
    ReplyPtr(const ReplyPtr&) = delete;
    ReplyPtr& operator=(const ReplyPtr&) = delete;
    Reply* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

// ISO 8859-1, the encoding of STRING properties, as UTF-8.
std::string latin1ToUtf8(const unsigned char* bytes, std::size_t count) {
    std::string text;
    text.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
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
    explicit Connection(xcb_connection_t* opened) : xcb(opened) {}
    ~Connection() { xcb_disconnect(xcb); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool broken() const { return xcb_connection_has_error(xcb) != 0; }

    // The 8-bit text of `reply` as UTF-8 when its type is UTF8_STRING or STRING.
    std::optional<std::string> text(const ReplyPtr<xcb_get_property_reply_t>& reply) const {
        if (!reply || reply->format != 8) return std::nullopt;
        const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(reply.reply));
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.reply));
        if (reply->type == utf8String)
            return std::string(reinterpret_cast<const char*>(bytes), count);
        if (reply->type == XCB_ATOM_STRING) return latin1ToUtf8(bytes, count);
        return std::nullopt;
    }

    // The requests of one window's step: both names and the parent.
    struct NameCookies {
        xcb_get_property_cookie_t netName;
        xcb_get_property_cookie_t name;
        xcb_query_tree_cookie_t tree;
    };
    // What one step found: the window's title, else the parent to ask next.
    struct Names {
        std::optional<std::string> title;
        xcb_window_t parent = XCB_NONE;
    };

    NameCookies askNames(xcb_window_t window) {
        return {xcb_get_property(xcb, 0, window, netWmName, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 kMaxTitleWords),
                xcb_get_property(xcb, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 kMaxTitleWords),
                xcb_query_tree(xcb, window)};
    }

    Names readNames(const NameCookies& cookies) {
        const ReplyPtr<xcb_get_property_reply_t> netNameReply(
            xcb_get_property_reply(xcb, cookies.netName, nullptr));
        const ReplyPtr<xcb_get_property_reply_t> nameReply(
            xcb_get_property_reply(xcb, cookies.name, nullptr));
        const ReplyPtr<xcb_query_tree_reply_t> treeReply(
            xcb_query_tree_reply(xcb, cookies.tree, nullptr));
        Names names;
        names.title = text(netNameReply);
        if (!names.title) names.title = text(nameReply);
        if (treeReply) names.parent = treeReply->parent;
        return names;
    }

    // The title of `window` or of its nearest named ancestor below the root, one round trip per
    // window; `first`, when given, is the step of `window` already asked.
    std::optional<std::string> titleFrom(xcb_window_t window, std::optional<Names> first = {}) {
        for (int depth = 0; depth < kMaxDepth && window != XCB_NONE && window != root; ++depth) {
            const Names names = depth == 0 && first ? *first : readNames(askNames(window));
            if (names.title) return names.title;
            window = names.parent;
        }
        return std::nullopt;
    }

    // The first step's requests, sent together: the names of the window the last question
    // found, the active window and the input focus.
    struct FirstStep {
        xcb_window_t guessed = XCB_NONE;
        std::optional<NameCookies> guess;
        xcb_get_property_cookie_t active{};
        xcb_get_input_focus_cookie_t focus{};
    };

    FirstStep askFirstStep() {
        FirstStep step;
        step.guessed = lastFocused;
        if (step.guessed != XCB_NONE) step.guess = askNames(step.guessed);
        step.active = xcb_get_property(xcb, 0, root, netActiveWindow, XCB_ATOM_WINDOW, 0, 1);
        step.focus = xcb_get_input_focus(xcb);
        xcb_flush(xcb);
        return step;
    }

    // The window the first step names: the active one, else the input focus.
    std::optional<xcb_window_t> focusedWindow(const FirstStep& step) {
        const ReplyPtr<xcb_get_property_reply_t> activeReply(
            xcb_get_property_reply(xcb, step.active, nullptr));
        const ReplyPtr<xcb_get_input_focus_reply_t> focusReply(
            xcb_get_input_focus_reply(xcb, step.focus, nullptr));
        if (activeReply && activeReply->type == XCB_ATOM_WINDOW && activeReply->format == 32 &&
            xcb_get_property_value_length(activeReply.reply) == 4) {
            xcb_window_t window = XCB_NONE;
            std::memcpy(&window, xcb_get_property_value(activeReply.reply), sizeof window);
            if (window != XCB_NONE) return window;
        }
        if (focusReply && focusReply->focus != XCB_NONE && focusReply->focus != kPointerRoot) {
            return focusReply->focus;
        }
        return std::nullopt;
    }

    // The focused window's title from the replies of `step` and, where the focus has moved
    // (or the window has no name of its own), one more round trip per window.
    std::optional<std::string> titleAfter(const FirstStep& step) {
        const std::optional<xcb_window_t> window = focusedWindow(step);
        std::optional<Names> guessedNames;
        if (step.guess) guessedNames = readNames(*step.guess);
        lastFocused = window.value_or(XCB_NONE);
        if (!window) return std::nullopt;
        return titleFrom(*window, *window == step.guessed ? guessedNames : std::nullopt);
    }

    xcb_connection_t* xcb;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t netActiveWindow = XCB_NONE;
    xcb_atom_t netWmName = XCB_NONE;
    xcb_atom_t utf8String = XCB_NONE;
    xcb_window_t lastFocused = XCB_NONE;  // the window the last question found
};

X11FocusedWindow::X11FocusedWindow(std::string displayName) : displayName_(std::move(displayName)) {
    open();
}

X11FocusedWindow::~X11FocusedWindow() = default;

void X11FocusedWindow::open() {
    connection_.reset();
    int screenNumber = 0;
    xcb_connection_t* xcb =
        xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    auto connection = std::make_unique<Connection>(xcb);
    if (connection->broken()) return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return;
    connection->root = screens.data->root;

    const std::array<const char*, 3> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING"};
    std::array<xcb_intern_atom_cookie_t, 3> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] =
            xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    std::array<xcb_atom_t, 3> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ReplyPtr<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(xcb, cookies[i], nullptr));
        if (!reply) return;
        atoms[i] = reply->atom;
    }
    connection->netActiveWindow = atoms[0];
    connection->netWmName = atoms[1];
    connection->utf8String = atoms[2];
    connection_ = std::move(connection);
}

// Holds the binding's lock from the question to its answer, so that no other question reads
// these replies; one dropped unread is answered and its title dropped.
class X11FocusedWindow::Pending final : public PendingTitle {
public:
    Pending(X11FocusedWindow& owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)) {
        if (owner_.connection_ != nullptr) step_ = owner_.connection_->askFirstStep();
    }
    ~Pending() override {
        if (lock_.owns_lock()) answer();
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    std::optional<std::string> answer() override {
        if (!lock_.owns_lock()) return std::nullopt;
        std::optional<std::string> title;
        if (owner_.connection_ != nullptr && step_) {
            title = owner_.connection_->titleAfter(*step_);
            if (owner_.connection_->broken()) {
                owner_.connection_.reset();
                title.reset();
            }
        }
        lock_.unlock();
        return title;
    }

private:
    X11FocusedWindow& owner_;
    std::unique_lock<std::mutex> lock_;
    std::optional<Connection::FirstStep> step_;
};

std::unique_ptr<PendingTitle> X11FocusedWindow::askFocusedWindowTitle() {
    std::unique_lock lock(connectionMutex_);
    if (connection_ == nullptr || connection_->broken()) open();
    return std::make_unique<Pending>(*this, std::move(lock));
}

std::optional<std::string> X11FocusedWindow::focusedWindowTitle() {
    return askFocusedWindowTitle()->answer();
}

}  // namespace lecternix
