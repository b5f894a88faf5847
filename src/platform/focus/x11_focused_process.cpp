#include "platform/focus/x11_focused_process.h"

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
    return true;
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
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const auto reply =
        replyOf(xcb_, xcb_res_query_client_ids(xcb_, 1, &spec), &xcb_res_query_client_ids_reply);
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

std::optional<std::int64_t> X11FocusedProcess::focusedProcess() {
    if (!open()) return std::nullopt;
    xcb_window_t window = cardinal(root_, netActiveWindow_, XCB_ATOM_WINDOW).value_or(XCB_NONE);
    if (window == XCB_NONE) {
        const auto focus = replyOf(xcb_, xcb_get_input_focus(xcb_), &xcb_get_input_focus_reply);
        if (focus) window = focus->focus;
    }
    const xcb_window_t focused = window;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (window == XCB_NONE || window == kPointerRoot || window == root_) {
            return focused == window ? std::nullopt : clientProcess(focused);
        }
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
