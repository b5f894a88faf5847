#include "platform/focus/x11_window_titles.h"

#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/focus/xcb_reply.h"

namespace lecternix {

namespace {

// Titles are cut at 4 KiB; windows nested deeper than this are not followed up.
constexpr std::uint32_t kMaxTitleWords = 1024;
constexpr int kMaxDepth = 16;
// The input focus when it follows the pointer, which names no window.
constexpr xcb_window_t kPointerRoot = 1;
// What tells that a watched window's title may have changed: its properties, and its being
// destroyed or given another parent (structure events; the others among them are ignored).
constexpr std::uint32_t kWatchedWindowEvents =
    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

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

std::optional<X11WindowTitles> X11WindowTitles::on(xcb_connection_t* xcb, int screenNumber) {
    if (xcb == nullptr || xcb_connection_has_error(xcb) != 0) return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::nullopt;

    const std::array<const char*, 3> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING"};
    std::array<xcb_intern_atom_cookie_t, 3> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] =
            xcb_intern_atom(xcb, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    std::array<xcb_atom_t, 3> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto reply = replyOf(xcb, cookies[i], &xcb_intern_atom_reply);
        if (!reply) return std::nullopt;
        atoms[i] = reply->atom;
    }
    X11WindowTitles titles;
    titles.xcb_ = xcb;
    titles.root_ = screens.data->root;
    titles.netActiveWindow_ = atoms[0];
    titles.netWmName_ = atoms[1];
    titles.utf8String_ = atoms[2];
    titles.selectEvents(titles.root_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    return titles;
}

std::optional<std::string> X11WindowTitles::text(const xcb_get_property_reply_t* reply) const {
    if (reply == nullptr || reply->format != 8) return std::nullopt;
    // The reply's value is read only; XCB's accessor takes it as non-const.
    auto* mutableReply = const_cast<xcb_get_property_reply_t*>(reply);
    const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(mutableReply));
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(mutableReply));
    if (reply->type == utf8String_) return std::string(reinterpret_cast<const char*>(bytes), count);
    if (reply->type == XCB_ATOM_STRING) return latin1ToUtf8(bytes, count);
    return std::nullopt;
}

void X11WindowTitles::selectEvents(xcb_window_t window, std::uint32_t events) {
    // A window gone meanwhile refuses the request: its error is dropped, not queued as an event.
    xcb_discard_reply(
        xcb_,
        xcb_change_window_attributes_checked(xcb_, window, XCB_CW_EVENT_MASK, &events).sequence);
}

bool X11WindowTitles::watches(xcb_window_t window) const {
    return std::find(watched_.begin(), watched_.end(), window) != watched_.end();
}

void X11WindowTitles::takeEvent(const xcb_generic_event_t& event) {
    // The top bit marks an event another client sent; it means the same.
    switch (event.response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
            const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            propertyChanged(change.window, change.atom);
            break;
        }
        case XCB_DESTROY_NOTIFY:
            windowMovedOrGone(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
            break;
        case XCB_REPARENT_NOTIFY:
            windowMovedOrGone(reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window);
            break;
        default:
            break;
    }
}

void X11WindowTitles::propertyChanged(xcb_window_t window, xcb_atom_t property) {
    if (window == root_ && property == netActiveWindow_) active_.reset();
    if ((property == netWmName_ || property == XCB_ATOM_WM_NAME) && watches(window)) {
        named_.reset();
    }
}

void X11WindowTitles::windowMovedOrGone(xcb_window_t window) {
    if (watches(window)) named_.reset();
}

X11WindowTitles::Names X11WindowTitles::namesOf(xcb_window_t window) {
    const xcb_get_property_cookie_t netNameCookie =
        xcb_get_property(xcb_, 0, window, netWmName_, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords);
    const xcb_get_property_cookie_t nameCookie = xcb_get_property(
        xcb_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords);
    const xcb_query_tree_cookie_t treeCookie = xcb_query_tree(xcb_, window);
    // Every reply asked for is read, whatever the first ones tell.
    const auto netName = replyOf(xcb_, netNameCookie, &xcb_get_property_reply);
    const auto name = replyOf(xcb_, nameCookie, &xcb_get_property_reply);
    const auto tree = replyOf(xcb_, treeCookie, &xcb_query_tree_reply);
    Names names;
    names.gone = !netName || !name || !tree;
    names.title = text(netName.get());
    if (!names.title) names.title = text(name.get());
    if (tree) names.parent = tree->parent;
    return names;
}

std::optional<std::string> X11WindowTitles::lookUp(xcb_window_t window) {
    std::vector<xcb_window_t> asked;
    std::optional<std::string> title;
    bool gone = false;
    xcb_window_t current = window;
    for (int depth = 0; depth < kMaxDepth && current != XCB_NONE && current != root_; ++depth) {
        // Watched before its names are read, so that a change after the read sends an event.
        selectEvents(current, kWatchedWindowEvents);
        asked.push_back(current);
        Names names = namesOf(current);
        if (names.gone) {
            gone = true;
            break;
        }
        if (names.title) {
            title = std::move(names.title);
            break;
        }
        current = names.parent;
    }
    for (const xcb_window_t old : watched_) {
        if (std::find(asked.begin(), asked.end(), old) == asked.end()) selectEvents(old, 0);
    }
    watched_ = std::move(asked);
    if (gone) {
        named_.reset();
    } else {
        named_ = Named{.window = window, .title = title};
    }
    return title;
}

xcb_get_property_cookie_t X11WindowTitles::askActiveWindow() {
    return xcb_get_property(xcb_, 0, root_, netActiveWindow_, XCB_ATOM_WINDOW, 0, 1);
}

xcb_window_t X11WindowTitles::activeWindow(xcb_get_property_cookie_t cookie) {
    const auto active = replyOf(xcb_, cookie, &xcb_get_property_reply);
    xcb_window_t window = XCB_NONE;
    if (active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
        xcb_get_property_value_length(active.get()) == 4) {
        std::memcpy(&window, xcb_get_property_value(active.get()), sizeof window);
    }
    return window;
}

X11WindowTitles::Question X11WindowTitles::ask() {
    Question question;
    if (!active_) question.active = askActiveWindow();
    question.focus = xcb_get_input_focus(xcb_);
    return question;
}

std::optional<std::string> X11WindowTitles::answer(const Question& question,
                                                   const std::function<void()>& takeEvents) {
    // The input focus is the question's last request and is read first: the server answers in
    // order and writes each reply on its own, so once the last has come every other reply, and
    // every event sent before it, is there too.
    const auto focusReply = replyOf(xcb_, question.focus, &xcb_get_input_focus_reply);
    xcb_window_t focus = XCB_NONE;
    if (focusReply && focusReply->focus != kPointerRoot) focus = focusReply->focus;
    std::optional<xcb_window_t> active;
    if (question.active) {
        active = activeWindow(*question.active);
        active_ = active;
    }
    // Events of changes made before the reply forget what they touch, also what was just read:
    // that costs a question more, where keeping it could give a title no longer true.
    takeEvents();
    if (!active) {
        if (!active_) active_ = activeWindow(askActiveWindow());
        active = active_;
    }
    const xcb_window_t window = *active != XCB_NONE ? *active : focus;
    if (window == XCB_NONE) return std::nullopt;
    if (named_ && named_->window == window) return named_->title;
    return lookUp(window);
}

}  // namespace lecternix
