#pragma once

#include <xcb/xcb.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lecternix {

// The focused window of an X11 display and its title, asked on an XCB connection the caller
// owns and uses from one thread at a time: the window manager's `_NET_ACTIVE_WINDOW` where it
// sets one, else the input focus (a bare X server); the title is `_NET_WM_NAME` (UTF-8), else
// `WM_NAME` (Latin-1, turned into UTF-8), of the window or of its nearest ancestor that has one.
//
// What a question read stays known for as long as the server's events say it has not changed:
// the root's `_NET_ACTIVE_WINDOW` (property events on the root) and the title of the window last
// named (property and structure events on it and on the ancestors it was looked up through).
// So while the focus and the title stay, a question is the input focus alone: one request, whose
// reply also tells a caller that sent requests before it that the server has taken them. The
// server sends the events of a change before its reply to any later request, so the events
// queued once that reply has come tell every change made before the question was answered.
// X errors (a window gone meanwhile) give no title, are never left in the connection's event
// queue, and make the answer one that is not kept.
class X11WindowTitles {
public:
    // Interns the atoms it needs (one round trip) and follows the root's properties from then
    // on; none when the connection is broken or has no screen `screenNumber`.
    static std::optional<X11WindowTitles> on(xcb_connection_t* xcb, int screenNumber);

    // The requests of a question, queued on the connection and not flushed: the caller flushes
    // them, or sends them along with its own requests.
    struct Question {
        std::optional<xcb_get_property_cookie_t> active;  // asked where not known
        xcb_get_input_focus_cookie_t focus{};
    };
    Question ask();

    // The focused window's title, from the replies to `question` and, where something changed,
    // further round trips. Every question must be answered, in the order they were asked.
    // `takeEvents` hands every event queued on the connection to `takeEvent` (or, where the
    // connection's reader has its own form of events, to `propertyChanged` and
    // `windowMovedOrGone`); it is called once the question's replies have come.
    std::optional<std::string> answer(const Question& question,
                                      const std::function<void()>& takeEvents);

    // Events of the connection; those that tell nothing of what is known are ignored.
    void takeEvent(const xcb_generic_event_t& event);
    void propertyChanged(xcb_window_t window, xcb_atom_t property);
    // Destroyed or given another parent.
    void windowMovedOrGone(xcb_window_t window);

private:
    X11WindowTitles() = default;

    // What one window's requests found: its title, else the parent to ask next. `gone`: the
    // server refused them, the window no longer exists.
    struct Names {
        std::optional<std::string> title;
        xcb_window_t parent = XCB_NONE;
        bool gone = false;
    };
    // One round trip.
    Names namesOf(xcb_window_t window);
    // The window's title as its names and its ancestors' tell, watching each window asked
    // (and no other) from then on.
    std::optional<std::string> lookUp(xcb_window_t window);
    void selectEvents(xcb_window_t window, std::uint32_t events);
    bool watches(xcb_window_t window) const;
    xcb_get_property_cookie_t askActiveWindow();
    // `_NET_ACTIVE_WINDOW` as the reply to `askActiveWindow` gives it; XCB_NONE where unset.
    xcb_window_t activeWindow(xcb_get_property_cookie_t cookie);
    // The 8-bit text of `reply` as UTF-8 when its type is UTF8_STRING or STRING.
    std::optional<std::string> text(const xcb_get_property_reply_t* reply) const;

    xcb_connection_t* xcb_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t netActiveWindow_ = XCB_NONE;
    xcb_atom_t netWmName_ = XCB_NONE;
    xcb_atom_t utf8String_ = XCB_NONE;

    // The root's `_NET_ACTIVE_WINDOW` as last read (XCB_NONE: unset); none once it changed.
    std::optional<xcb_window_t> active_;
    // The window last named and its title; none once one of the watched windows changed.
    struct Named {
        xcb_window_t window = XCB_NONE;
        std::optional<std::string> title;
    };
    std::optional<Named> named_;
    // The windows the last look-up asked, the named window first: their events are selected.
    std::vector<xcb_window_t> watched_;
};

}  // namespace lecternix
