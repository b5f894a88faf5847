#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/main_thread.h"

namespace lecternix {

// Key presses and relative pointer motion through the XTEST extension of an X server, for X11
// sessions (and, under Wayland, key presses for X11 applications on Xwayland). It owns one XCB
// connection to the display, used by one thread at a time under a mutex, so that a LAN worker
// presses its key where the command arrived while the main thread presses the cloud road's. Trusted
// means: the connection is open, the server has XTEST and XKB, and the connection has not broken.
//
// Loss of the display. A call that finds the connection broken (the server went away) makes the
// backend untrusted and says so in `cannotPressReason`; it never waits on the dead connection.
// Only the main thread closes a connection (the descriptor watch, requestPermission, the
// destructor), and only once no other thread uses it, so no thread ever blocks on another's loss.
// With a main loop the connection's descriptor is watched: the server's events are read as they
// come, a server that goes is seen at once, and the backend then tries the same display again at
// once and every `kReconnectInterval` until one answers, with whatever keymap it has. The notice
// handler hears of the loss and of the return. While presses follow one another the watch rests
// (each press reads the connection itself, and a watch would wake the main thread at every
// press's reply); it is back once a `kQuietLook` has passed without a press.
class XTestKeyboard final : public KeyboardService {
public:
    static constexpr std::chrono::milliseconds kReconnectInterval{500};
    static constexpr std::chrono::milliseconds kQuietLook{100};

    // Opens `displayName` ("" means $DISPLAY) at once; failure leaves it untrusted, never
    // throws. `limitation` is what limitation() says. `namesFocusedWindow`: the display is the
    // desktop's own (an X11 session, not Xwayland), so its focused window is where keys land and
    // presses on any thread may ask it. Without `loop` nothing is watched: events are read at
    // each press and a lost display is opened again by requestPermission. `movesPointer`: the
    // display's pointer is the one the desktop shows. Not so on Xwayland, where XTest's motion
    // moves only Xwayland's own idea of the pointer: the compositor's cursor stays, Wayland
    // windows see nothing, and the next real motion starts from where the cursor was.
    explicit XTestKeyboard(std::string displayName = {}, std::string limitation = {},
                           bool namesFocusedWindow = false,
                           std::optional<MainLoop> loop = std::nullopt, bool movesPointer = true);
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
    // group shift in effect and the keysym in the current group, the press is key down and key
    // up in one write with one round trip after them. Otherwise it first releases the modifier
    // keys held through XTest and clears locked and latched modifiers, then puts them all back.
    // A modifier held on a real keyboard cannot be released through XTest and stays in effect.
    // KeyUnavailable when no keycode could carry the keysym or the server refused a request of
    // the press; CannotPress when untrusted or the connection is lost meanwhile.
    PressOutcome pressKey(Key key) override;

    // Any thread. Each key as pressKey presses it, with one round trip after the last instead of
    // one per key: the server's answer still tells each press's outcome apart. A connection lost
    // before that answer makes every press not yet confirmed CannotPress.
    std::vector<PressOutcome> pressKeys(std::span<const Key> keys) override;

    // True, and as pressKeys: the backend's presses need nothing of the main thread. Where it
    // names the focused window, `askWindow` sends the question (`X11WindowTitles`) right after
    // the keys, as the round trip that confirms them and brings its first replies.
    bool pressesOnAnyThread() override { return true; }
    PressesAndWindow pressKeysOnAnyThread(std::span<const Key> keys, bool askWindow) override;

    // Main thread (waits for a press under way). Relative motion on the keys' connection, one
    // round trip, checked as a key press is; each axis beyond 16 bits is cut to that. CannotPress
    // when untrusted, the connection is lost meanwhile (then as for a key: untrusted, with the
    // lost display as `cannotPressReason`) or the server refused the motion. No motion sends
    // nothing and is Sent while trusted. Without `movesPointer`, CannotPress and nothing sent.
    PressOutcome movePointer(int dx, int dy) override;
    // Any thread. With `movesPointer`, as isTrusted: the connection holds; else false.
    bool canMovePointer() override;

    // Any thread. Names the display while it is lost; none while it answers or was never open.
    std::optional<std::string> cannotPressReason() const override;

    std::string limitation() const override;

    // Main thread.
    void setNoticeHandler(std::function<void(const std::string&)> handler) override;

private:
    struct Connection;

    // With `connectionMutex_` held, as for every use of `connection_` after construction.
    // Opens the display; leaves `connection_` empty when it cannot be used.
    void openLocked();
    // The connection is broken: untrusted and lost from now on, until a new one opens. The dead
    // connection stays for the main thread to close.
    void markLostLocked();
    PressesAndWindow pressLocked(std::span<const Key> keys, bool askWindow);
    // Keys that need no state cleared and no spare keycode, as their keycodes: pressed in one
    // write with the focus question (or a sync), their errors read after its reply.
    PressesAndWindow pressPlainLocked(std::span<const unsigned char> codes, bool askWindow);
    // Any other keys, each as its own sequence of requests, with one round trip after the last.
    PressesAndWindow pressPreparedLocked(std::span<const Key> keys, bool askWindow);

    // Main thread. Closes the connection (the watch first) and opens the display again, watching
    // the new connection where there is a loop.
    void reopen();
    // Main thread: watches the open connection's descriptor, where there is a loop.
    void watch();
    // Main thread: the watch rests until a `kQuietLook` passes without a press.
    void quietWhilePressing();
    // Main thread: the watched descriptor is readable, with events, a press's reply or the end
    // of the connection.
    void handleReadable();
    // Main thread, after each attempt to open: tells the loss and the return once each, and
    // keeps the retry timer going (with a loop) while the display is lost.
    void followLoss();
    void tell(const std::string& notice);

    std::string displayName_;
    std::string limitation_;
    std::string lostText_;  // the reason and notice while the display is lost
    std::string backText_;  // the notice once it answers again
    bool namesFocusedWindow_;
    bool movesPointer_;
    std::optional<MainLoop> loop_;
    std::mutex connectionMutex_;
    std::unique_ptr<Connection> connection_;  // guarded by connectionMutex_
    std::atomic<bool> trusted_{false};
    // A display that answered once has gone and no new connection has opened since.
    std::atomic<bool> lost_{false};
    // Presses and motions that reached a trusted connection; the main thread compares it between
    // looks.
    std::atomic<std::uint64_t> presses_{0};
    // Main thread only; the watch goes before the connection whose descriptor it watches.
    int watchedFd_ = -1;
    std::unique_ptr<DescriptorWatch> watch_;
    std::unique_ptr<RepeatingTimer> quiet_;      // while the watch rests
    std::uint64_t pressesSeen_ = 0;              // `presses_` at the quiet timer's last look
    std::unique_ptr<RepeatingTimer> reconnect_;  // while the display is lost, with a loop
    bool toldLost_ = false;                      // the notice handler heard of the loss
    std::function<void(const std::string&)> noticeHandler_;
};

}  // namespace lecternix
