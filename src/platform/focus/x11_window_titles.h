#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>

namespace lecternix {

// The focused window of an X11 display and its title, asked on an XCB connection the caller
// owns and uses from one thread at a time: the window manager's `_NET_ACTIVE_WINDOW` where it
// sets one, else the input focus (a bare X server); the title is `_NET_WM_NAME` (UTF-8), else
// `WM_NAME` (Latin-1, turned into UTF-8), of the window or of its nearest ancestor that has one.
// A question's first requests go out together, with those of the window the last question found,
// and leave out what that answer showed is not needed: `WM_NAME` where the window had a
// `_NET_WM_NAME`, its parent where it had a name, the input focus where an active window was set.
// So while the focus stays, a title costs one round trip; where it moved or a left-out request
// turns out to be needed, one more per window. X errors (a window gone meanwhile) give no title;
// they are read here and never left in the connection's event queue.
class X11WindowTitles {
public:
    // Interns the atoms it needs (one round trip); none when the connection is broken or has no
    // screen `screenNumber`.
    static std::optional<X11WindowTitles> on(xcb_connection_t* xcb, int screenNumber);

    // The first requests of a question, queued on the connection and not flushed: the caller
    // flushes them, or sends them along with its own requests.
    // The requests of one window: its `_NET_WM_NAME`, and where asked its `WM_NAME` and parent.
    struct NameCookies {
        xcb_get_property_cookie_t netName;
        std::optional<xcb_get_property_cookie_t> name;
        std::optional<xcb_query_tree_cookie_t> tree;
    };
    struct Question {
        xcb_window_t guessed = XCB_NONE;  // the window the last question found, asked ahead
        std::optional<NameCookies> guess;
        xcb_get_property_cookie_t active{};
        std::optional<xcb_get_input_focus_cookie_t> focus;
    };
    Question ask();

    // The focused window's title, from the replies to `question` and, where needed, further
    // round trips. Every question must be answered, in the order they were asked.
    std::optional<std::string> answer(const Question& question);

private:
    X11WindowTitles() = default;

    // Where the last title came from, which tells what the next question can leave out.
    enum class TitleSource { Ancestor, NetName, Name };
    // What one window's requests found: its title, else the parent to ask next. `complete` is
    // false where a request left out would have been needed to tell.
    struct Names {
        std::optional<std::string> title;
        TitleSource source = TitleSource::Ancestor;
        xcb_window_t parent = XCB_NONE;
        bool complete = true;
    };
    NameCookies askNames(xcb_window_t window, TitleSource lastSource = TitleSource::Ancestor);
    Names readNames(const NameCookies& cookies);
    // The window `question` names: the active one, else the input focus.
    std::optional<xcb_window_t> focusedWindow(const Question& question);
    // The input focus, asked now: one round trip.
    std::optional<xcb_window_t> inputFocus(xcb_get_input_focus_cookie_t cookie);
    // The 8-bit text of `reply` as UTF-8 when its type is UTF8_STRING or STRING.
    std::optional<std::string> text(const xcb_get_property_reply_t* reply) const;

    xcb_connection_t* xcb_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t netActiveWindow_ = XCB_NONE;
    xcb_atom_t netWmName_ = XCB_NONE;
    xcb_atom_t utf8String_ = XCB_NONE;
    // What the last question found.
    xcb_window_t lastFocused_ = XCB_NONE;
    TitleSource lastSource_ = TitleSource::Ancestor;
    bool lastActiveSet_ = false;
};

}  // namespace lecternix
