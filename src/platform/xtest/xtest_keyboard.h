#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace lecternix {

// Key presses through the XTEST extension of an X server, for X11 sessions (and, under Wayland,
// for X11 applications on Xwayland). It keeps one display connection of its own, used by one
// thread at a time under a mutex, so that a LAN worker presses its key where the command arrived
// while the main thread presses the cloud road's. Trusted means: the display is open, has XTEST,
// and the connection has not been lost.
class XTestKeyboard final : public KeyboardService {
public:
    // Opens `displayName` ("" means $DISPLAY) at once; failure leaves it untrusted, never
    // throws. `limitation` is what limitation() says. `namesFocusedWindow`: the display is the
    // desktop's own (an X11 session, not Xwayland), so its focused window is where keys land and
    // presses on any thread may ask it.
    explicit XTestKeyboard(std::string displayName = {}, std::string limitation = {},
                           bool namesFocusedWindow = false);
    ~XTestKeyboard() override;

    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    // Any thread.
    bool isTrusted() override;

    // Main thread (waits for a press under way). Keeps a live trusted connection; otherwise
    // closes it and opens the display anew, so a display that has become reachable is used at once.
    void requestPermission() override;

    // Any thread. Presses the key in a layout group whose keymap has its keysym at the first
    // level: the current group when it has it, else the first one that does (locked for the
    // press, then the user's group is put back); a keysym no group has is bound to a spare
    // keycode, unbound when the backend goes or the keycode is needed for another keysym (an
    // application may read the keymap only when it looks the event up). The keyboard state is
    // followed by XKB events on the backend's connection: with no modifier, latch, lock or
    // group shift in effect and the keysym in the current group, the press is key down, key up
    // and one XSync. Otherwise it first releases the modifier keys held through XTest and clears
    // locked and latched modifiers, then puts them all back. A modifier held on a real keyboard
    // cannot be released through XTest and stays in effect. KeyUnavailable when no keycode could
    // carry the keysym or the server refused a request of the press; CannotPress when untrusted or
    // the connection is lost meanwhile.
    PressOutcome pressKey(Key key) override;

    // Any thread. Each key as pressKey presses it, with one XSync after the last instead of one
    // per key: the server's answer still tells each press's outcome apart. A connection lost
    // before that answer makes every press not yet confirmed CannotPress.
    std::vector<PressOutcome> pressKeys(std::span<const Key> keys) override;

    // True, and as pressKeys: the backend's presses need nothing of the main thread. Where it
    // names the focused window, `askWindow` sends the question (`X11WindowTitles`) right after
    // the keys, before the XSync, whose round trip brings its first replies.
    bool pressesOnAnyThread() override { return true; }
    PressesAndWindow pressKeysOnAnyThread(std::span<const Key> keys, bool askWindow) override;

    std::string limitation() const override;

private:
    struct Connection;

    // With `connectionMutex_` held, as for every use of `connection_` after construction.
    void open();
    PressesAndWindow pressLocked(std::span<const Key> keys, bool askWindow);
    // Keys that need no state cleared and no spare keycode, as their keycodes: pressed over
    // XCB in one write with the focus question (or a sync), their errors read after its reply.
    PressesAndWindow pressPlainLocked(std::span<const unsigned char> codes, bool askWindow);
    // Any other keys, through Xlib, with one XSync after the last.
    PressesAndWindow pressPreparedLocked(std::span<const Key> keys, bool askWindow);
    // Sends the requests of one press without waiting for the server; the outcome when it sent
    // nothing (or lost the connection), nullopt when the press awaits the server's answer.
    std::optional<PressOutcome> queuePress(Key key);

    std::string displayName_;
    std::string limitation_;
    bool namesFocusedWindow_;
    std::mutex connectionMutex_;
    std::unique_ptr<Connection> connection_;  // guarded by connectionMutex_
    std::atomic<bool> trusted_{false};
};

}  // namespace lecternix
