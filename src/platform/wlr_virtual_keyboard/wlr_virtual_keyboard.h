#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/keyboard.h"

namespace lecternix {

// Whether the Wayland compositor at `displayName` ("" means $WAYLAND_DISPLAY) lists the
// zwp_virtual_keyboard_manager_v1 global, as sway and other wlroots compositors do. Connects,
// reads the globals once and disconnects; false when the display cannot be reached.
bool compositorListsVirtualKeyboard(const std::string& displayName = {});

// Key presses through one virtual keyboard of a wlroots compositor (virtual-keyboard-unstable-v1),
// which reaches native Wayland applications. The keyboard is made once and kept for the whole
// run, with a keymap of its own that holds exactly the receiver's keys. The Wayland connection
// is used only from the thread that calls pressKey and requestPermission (the main thread).
// Trusted means: the virtual keyboard exists and the connection has not failed.
class WlrVirtualKeyboard final : public KeyboardService {
public:
    // Connects to `displayName` ("" means $WAYLAND_DISPLAY) and makes the keyboard at once;
    // failure leaves it untrusted, never throws.
    explicit WlrVirtualKeyboard(std::string displayName = {});
    ~WlrVirtualKeyboard() override;

    WlrVirtualKeyboard(const WlrVirtualKeyboard&) = delete;
    WlrVirtualKeyboard& operator=(const WlrVirtualKeyboard&) = delete;

    // Any thread.
    bool isTrusted() override;

    // Main thread. Keeps a live keyboard; otherwise connects anew and makes it again, so a
    // compositor that has come back is used at once.
    void requestPermission() override;

    // Main thread. Key down and key up of the key's Linux input event code, then a flush to the
    // compositor. CannotPress without a keyboard, or when the connection fails (the keyboard is
    // then dropped and made again by requestPermission).
    PressOutcome pressKey(Key key) override;

    std::string limitation() const override;

private:
    struct Connection;

    void open();

    std::string displayName_;
    std::unique_ptr<Connection> connection_;
    std::atomic<bool> trusted_{false};
};

}  // namespace lecternix
