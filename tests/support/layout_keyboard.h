/*
 * Connects to a Wayland compositor as a client of its own and injects key events through the
 * virtual keyboard protocol. The constructor does all the setup in a fixed order: bind the seat
 * and the manager, compile the layout to keymap text, hand that text over in a memory file, then
 * wait for the compositor's verdict. A step that fails leaves its reason in `reason_` and ends the
 * setup, so callers check `ready()` before they send keys.
 */
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace lecternix::test {

// A virtual keyboard of a test's own with a layout compiled from XKB names, as a physical
// keyboard of that layout would be. ready() is false when the layout or the keyboard could not
// be made; reason() says why.
class LayoutKeyboard {
public:
    LayoutKeyboard(const std::string& socket, const char* layout) {
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) {
            reason_ = "cannot connect to the compositor";
            return;
        }
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &kRegistryListener, this);
        // The globals are announced during this round trip, so `onGlobal` has filled `seat_` and
        // `manager_` before they are tested below.
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        if (seat_ == nullptr || manager_ == nullptr) {
            reason_ = "the compositor lists no seat or no virtual keyboard manager";
            return;
        }
        const std::string keymap = compile(layout);
        if (keymap.empty()) {
            reason_ = std::string("the XKB layout ") + layout + " cannot be compiled (xkb-data)";
            return;
        }
        const int fd = memfd_create("layout-keymap", MFD_CLOEXEC);
        // The terminating null is part of the keymap: a text of 100 characters is written, and
        // announced below, as 101 bytes.
        if (fd < 0 || write(fd, keymap.c_str(), keymap.size() + 1) !=
                          static_cast<ssize_t>(keymap.size() + 1)) {
            reason_ = "cannot write the keymap";
            if (fd >= 0) close(fd);
            return;
        }
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(keymap.size() + 1));
        // libwayland duplicates the descriptor when it queues the request, so this copy can go at
        // once.
        close(fd);
        // Requests have no return value; a protocol error shows only as a failed round trip.
        if (wl_display_roundtrip(display_) < 0) reason_ = "the compositor refused the keyboard";
    }

    // Setup may have stopped at any step, hence the null checks. Proxies go before the connection
    // they belong to.
    ~LayoutKeyboard() {
        if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(manager_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        if (display_ != nullptr) {
            // Gets the destroy requests to the compositor before the connection closes.
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }

    LayoutKeyboard(const LayoutKeyboard&) = delete;
    LayoutKeyboard& operator=(const LayoutKeyboard&) = delete;

    bool ready() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

    // Key `code` (a Linux input event code) down, or up, sent at once.
    void send(std::uint32_t code, bool down) {
        // Needs a `keyboard_`, so `ready()` must be true. The time is a counter, not a clock: the
        // first event carries 1, the next 2.
        zwp_virtual_keyboard_v1_key(
            keyboard_, ++time_, code,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        wl_display_roundtrip(display_);
    }

    void type(std::uint32_t code) {
        send(code, true);
        send(code, false);
    }

private:
    // Returns the keymap as text, or an empty string on failure.
    static std::string compile(const char* layout) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (context == nullptr) return {};
        const xkb_rule_names names = {"evdev", "pc105", layout, "", ""};
        xkb_keymap* keymap =
            xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        std::string text;
        if (keymap != nullptr) {
            char* compiled = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
            text = compiled != nullptr ? compiled : "";
            // The caller owns the string xkbcommon returns; freeing null is harmless.
            std::free(compiled);
            xkb_keymap_unref(keymap);
        }
        xkb_context_unref(context);
        return text;
    }

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                         const char* interface, std::uint32_t) {
        auto& self = *static_cast<LayoutKeyboard*>(data);
        const std::string listed = interface;
        // Keeps the first seat listed and ignores later ones.
        if (listed == wl_seat_interface.name && self.seat_ == nullptr) {
            self.seat_ =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (listed == zwp_virtual_keyboard_manager_v1_interface.name) {
            self.manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    // libwayland keeps the pointer to the listener, so it has static storage.
    static constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::uint32_t time_ = 0;
    std::string reason_;
};

}  // namespace lecternix::test
