#include "platform/focus/x11_focused_process.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/focus/xcb_reply.h"

namespace lecternix {

namespace {

// Windows nested deeper than this are not followed up.
constexpr int kMaxDepth = 16;
// The input focus when it follows the pointer, which names no window.
constexpr xcb_window_t kPointerRoot = 1;

}  // namespace

X11FocusedProcess::X11FocusedProcess(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11FocusedProcess::~X11FocusedProcess() {
    if (xcb_ != nullptr) xcb_disconnect(xcb_);
}

bool X11FocusedProcess::open() {
    if (xcb_ != nullptr && xcb_connection_has_error(xcb_) == 0) return true;
    if (xcb_ != nullptr) xcb_disconnect(xcb_);
    active_.reset();
    found_.reset();
    watched_.clear();
    int screenNumber = 0;
    xcb_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    if (xcb_connection_has_error(xcb_) != 0) return false;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb_));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    root_ = screens.data->root;
    const std::array<const char*, 2> names = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID"};
    std::array<xcb_intern_atom_cookie_t, 2> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] =
            xcb_intern_atom(xcb_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    std::array<xcb_atom_t, 2> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto reply = replyOf(xcb_, cookies[i], &xcb_intern_atom_reply);
        if (!reply) return false;
        atoms[i] = reply->atom;
    }
    netActiveWindow_ = atoms[0];
    netWmPid_ = atoms[1];
    // A request of an extension the server lacks would close the connection.
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(xcb_, &xcb_res_id);
    clientIds_ = false;
    if (res != nullptr && res->present != 0) {
        const auto version =
            replyOf(xcb_, xcb_res_query_version(xcb_, 1, 2), &xcb_res_query_version_reply);
        clientIds_ = version && (version->server_major > 1 ||
                                 (version->server_major == 1 && version->server_minor >= 2));
    }
    selectEvents(root_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    return true;
}

void X11FocusedProcess::selectEvents(xcb_window_t window, std::uint32_t events) {
    xcb_change_window_attributes(xcb_, window, XCB_CW_EVENT_MASK, &events);
}

std::optional<std::uint32_t> X11FocusedProcess::cardinal(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type) {
    const auto reply = replyOf(xcb_, xcb_get_property(xcb_, 0, window, property, type, 0, 1),
                               &xcb_get_property_reply);
    if (!reply || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
    return value;
}

std::optional<std::int64_t> X11FocusedProcess::clientProcess(xcb_window_t window) {
    if (!clientIds_) return std::nullopt;
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const auto reply =
        replyOf(xcb_, xcb_res_query_client_ids(xcb_, 1, &client), &xcb_res_query_client_ids_reply);
    if (!reply) return std::nullopt;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
            xcb_res_client_id_value_value_length(ids.data) != 1) {
            continue;
        }
        const std::uint32_t pid = *xcb_res_client_id_value_value(ids.data);
        if (pid > 0) return static_cast<std::int64_t>(pid);
    }
    return std::nullopt;
}

xcb_window_t X11FocusedProcess::activeWindow(xcb_get_property_cookie_t cookie) {
    const auto reply = replyOf(xcb_, cookie, &xcb_get_property_reply);
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
        return XCB_NONE;
    }
    xcb_window_t window = XCB_NONE;
    std::memcpy(&window, xcb_get_property_value(reply.get()), sizeof window);
    return window;
}

void X11FocusedProcess::takeEvents() {
    const auto watched = [this](xcb_window_t window) {
        return std::find(watched_.begin(), watched_.end(), window) != watched_.end();
    };
    while (const ReplyPtr<xcb_generic_event_t> event{xcb_poll_for_event(xcb_)}) {
        switch (event->response_type & ~0x80) {
            case XCB_PROPERTY_NOTIFY: {
                const auto& changed =
                    *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
                if (changed.window == root_ && changed.atom == netActiveWindow_) active_.reset();
                if (changed.atom == netWmPid_ && watched(changed.window)) found_.reset();
                break;
            }
            case XCB_DESTROY_NOTIFY:
                if (watched(
                        reinterpret_cast<const xcb_destroy_notify_event_t*>(event.get())->window)) {
                    found_.reset();
                }
                break;
            case XCB_REPARENT_NOTIFY:
                if (watched(reinterpret_cast<const xcb_reparent_notify_event_t*>(event.get())
                                ->window)) {
                    found_.reset();
                }
                break;
            default:
                break;  // errors of event selections on windows gone, and what tells nothing
        }
    }
}

std::optional<std::int64_t> X11FocusedProcess::focusedProcess() {
    if (!open()) return std::nullopt;
    std::optional<xcb_get_property_cookie_t> activeCookie;
    if (!active_) {
        activeCookie = xcb_get_property(xcb_, 0, root_, netActiveWindow_, XCB_ATOM_WINDOW, 0, 1);
    }
    const xcb_get_input_focus_cookie_t focusCookie = xcb_get_input_focus(xcb_);
    if (activeCookie) active_ = activeWindow(*activeCookie);
    const auto focus = replyOf(xcb_, focusCookie, &xcb_get_input_focus_reply);
    takeEvents();
    // The active window changed after it was read: read again.
    if (!active_) {
        active_ =
            activeWindow(xcb_get_property(xcb_, 0, root_, netActiveWindow_, XCB_ATOM_WINDOW, 0, 1));
    }
    xcb_window_t window = *active_;
    if (window == XCB_NONE && focus) window = focus->focus;
    if (found_ && found_->window == window) return found_->pid;
    found_.reset();
    const std::optional<std::int64_t> pid = lookUp(window);
    if (pid) found_ = Found{window, *pid};
    return pid;
}

std::optional<std::int64_t> X11FocusedProcess::lookUp(xcb_window_t window) {
    for (const xcb_window_t old : watched_) selectEvents(old, XCB_EVENT_MASK_NO_EVENT);
    watched_.clear();
    const xcb_window_t focused = window;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (window == XCB_NONE || window == kPointerRoot || window == root_) {
            return focused == window ? std::nullopt : clientProcess(focused);
        }
        // Watched before it is read, so that no change after the read goes unseen.
        selectEvents(window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        watched_.push_back(window);
        if (const auto pid = cardinal(window, netWmPid_, XCB_ATOM_CARDINAL); pid && *pid > 0) {
            return static_cast<std::int64_t>(*pid);
        }
        const auto tree = replyOf(xcb_, xcb_query_tree(xcb_, window), &xcb_query_tree_reply);
        if (!tree) return std::nullopt;
        window = tree->parent;
    }
    return std::nullopt;
}

}  // namespace lecternix
