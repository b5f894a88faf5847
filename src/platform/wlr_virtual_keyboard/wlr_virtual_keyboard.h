#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard.h"
#include "platform/main_thread.h"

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
//
// Where the compositor lists zwlr_virtual_pointer_manager_v1 (wlr-virtual-pointer-unstable-v1),
// a virtual pointer is made on the keyboard's seat along with the keyboard, on the same
// connection, and moves by relative motion; no button is ever pressed.
//
// With a main loop the connection's descriptor is watched: the compositor's events are handled
// as they come, and a compositor that goes (crashes, quits) is seen at once, not at the next
// press. The backend then says so (the notice handler, which turns the banner orange), connects
// again at once, and while that fails tries again every `kReconnectInterval`, saying when the
// keyboard is back.
class WlrVirtualKeyboard final : public KeyboardService {
public:
    static constexpr std::chrono::milliseconds kReconnectInterval{500};

    // Connects to `displayName` ("" means $WAYLAND_DISPLAY) and makes the keyboard at once;
    // failure leaves it untrusted, never throws. Without `loop` nothing is watched: a lost
    // connection is found at the next press and made again by requestPermission.
    explicit WlrVirtualKeyboard(std::string displayName = {},
                                std::optional<MainLoop> loop = std::nullopt);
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

    // Main thread. One relative motion and the frame that ends it, then a flush. CannotPress
    // without a pointer, or when the connection fails (as pressKey).
    PressOutcome movePointer(int dx, int dy) override;

    // Any thread. The pointer exists and the connection has not failed.
    bool canMovePointer() override;

    std::string limitation() const override;

    void setNoticeHandler(std::function<void(const std::string&)> handler) override;

private:
    struct Connection;

    void open();
    // The watched descriptor is readable: events, or the end of the connection.
    void handleReadable();
    // Drops the dead connection, says so, and connects again now or by the retry timer.
    void connectionLost();
    void tell(const std::string& notice);

    std::string displayName_;
    std::optional<MainLoop> loop_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<DescriptorWatch> watch_;     // the connection's descriptor, with a loop
    std::unique_ptr<RepeatingTimer> reconnect_;  // while the compositor is gone, with a loop
    std::function<void(const std::string&)> noticeHandler_;
    std::atomic<bool> trusted_{false};
    std::atomic<bool> pointerReady_{false};
};

}  // namespace lecternix
