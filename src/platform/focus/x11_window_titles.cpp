#include "platform/focus/x11_window_titles.h"

#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace lecternix {

namespace {

// Titles are cut at 4 KiB; windows nested deeper than this are not followed up.
constexpr std::uint32_t kMaxTitleWords = 1024;
constexpr int kMaxDepth = 16;
// The input focus when it follows the pointer, which names no window.
constexpr xcb_window_t kPointerRoot = 1;

// XCB allocates replies and errors with malloc.
struct FreeWithFree {
    void operator()(void* block) const { std::free(block); }  // NOLINT: allocated by XCB
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeWithFree>;

// The reply to one request, or none when the server answered with an error (a window gone),
// which is freed here instead of going to the connection's event queue.
template <typename Reply, typename Cookie>
ReplyPtr<Reply> replyOf(xcb_connection_t* xcb, Cookie cookie,
                        Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<Reply> reply(read(xcb, cookie, &error));
    std::free(error);  // NOLINT: allocated by XCB
    return reply;
}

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

X11WindowTitles::NameCookies X11WindowTitles::askNames(xcb_window_t window,
                                                       TitleSource lastSource) {
    NameCookies cookies{.netName = xcb_get_property(xcb_, 0, window, netWmName_,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords),
                        .name = std::nullopt,
                        .tree = std::nullopt};
    // `_NET_WM_NAME` wins over `WM_NAME`, so a window that had one needs `WM_NAME` only should
    // it have lost it; any name spares the parent.
    if (lastSource != TitleSource::NetName) {
        cookies.name = xcb_get_property(xcb_, 0, window, XCB_ATOM_WM_NAME,
                                        XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxTitleWords);
    }
    if (lastSource == TitleSource::Ancestor) cookies.tree = xcb_query_tree(xcb_, window);
    return cookies;
}

X11WindowTitles::Names X11WindowTitles::readNames(const NameCookies& cookies) {
    Names names;
    const auto netName = replyOf(xcb_, cookies.netName, &xcb_get_property_reply);
    if (cookies.name) {
        const auto name = replyOf(xcb_, *cookies.name, &xcb_get_property_reply);
        // Read before the title is looked at: every reply asked for is read once.
        names.title = text(name.get());
        if (names.title) names.source = TitleSource::Name;
    }
    if (std::optional<std::string> netTitle = text(netName.get())) {
        names.title = std::move(netTitle);
        names.source = TitleSource::NetName;
    }
    if (cookies.tree) {
        if (const auto tree = replyOf(xcb_, *cookies.tree, &xcb_query_tree_reply)) {
            names.parent = tree->parent;
        }
    }
    if (!names.title) names.source = TitleSource::Ancestor;
    names.complete = names.title.has_value() || (cookies.name && cookies.tree);
    return names;
}

X11WindowTitles::Question X11WindowTitles::ask() {
    Question question;
    question.guessed = lastFocused_;
    if (question.guessed != XCB_NONE) question.guess = askNames(question.guessed, lastSource_);
    question.active = xcb_get_property(xcb_, 0, root_, netActiveWindow_, XCB_ATOM_WINDOW, 0, 1);
    if (!lastActiveSet_) question.focus = xcb_get_input_focus(xcb_);
    return question;
}

std::optional<xcb_window_t> X11WindowTitles::inputFocus(xcb_get_input_focus_cookie_t cookie) {
    const auto focus = replyOf(xcb_, cookie, &xcb_get_input_focus_reply);
    if (focus && focus->focus != XCB_NONE && focus->focus != kPointerRoot) return focus->focus;
    return std::nullopt;
}

std::optional<xcb_window_t> X11WindowTitles::focusedWindow(const Question& question) {
    // The input focus, when asked along, is the question's last request and is read first: the
    // server answers in order and writes each reply on its own, so once the last has come every
    // other is there too, and the caller waits once instead of at each reply.
    std::optional<xcb_window_t> focus;
    if (question.focus) focus = inputFocus(*question.focus);
    const auto active = replyOf(xcb_, question.active, &xcb_get_property_reply);
    xcb_window_t window = XCB_NONE;
    if (active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
        xcb_get_property_value_length(active.get()) == 4) {
        std::memcpy(&window, xcb_get_property_value(active.get()), sizeof window);
    }
    lastActiveSet_ = window != XCB_NONE;
    if (window != XCB_NONE) return window;
    if (question.focus) return focus;
    return inputFocus(xcb_get_input_focus(xcb_));
}

std::optional<std::string> X11WindowTitles::answer(const Question& question) {
    const std::optional<xcb_window_t> focused = focusedWindow(question);
    std::optional<Names> guessedNames;
    if (question.guess) guessedNames = readNames(*question.guess);
    lastFocused_ = focused.value_or(XCB_NONE);
    lastSource_ = TitleSource::Ancestor;
    if (!focused) return std::nullopt;
    // The window or its nearest named ancestor below the root, one round trip per window but
    // the guessed one's, already read where its replies tell.
    xcb_window_t window = *focused;
    for (int depth = 0; depth < kMaxDepth && window != XCB_NONE && window != root_; ++depth) {
        const bool guessed =
            depth == 0 && window == question.guessed && guessedNames && guessedNames->complete;
        const Names names = guessed ? *guessedNames : readNames(askNames(window));
        if (names.title) {
            if (depth == 0) lastSource_ = names.source;
            return names.title;
        }
        window = names.parent;
    }
    return std::nullopt;
}

}  // namespace lecternix
