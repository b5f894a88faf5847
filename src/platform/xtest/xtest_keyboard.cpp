#include "platform/xtest/xtest_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "platform/keyboard/key_table.h"

namespace lecternix {

struct XTestKeyboard::Connection {
    explicit Connection(Display* opened) : display(opened) {}
    ~Connection() { XCloseDisplay(display); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display;
    bool hasXkb = false;
    // Set by Xlib's exit handler when the server goes away; the display is dead from then on.
    bool lost = false;
};

namespace {

// Xlib's default I/O error handler exits the process itself. This one returns, so that each
// connection's exit handler decides: ours marks the connection lost, and every other connection
// keeps Xlib's default exit handler, which still ends the process as before.
int continueAfterIoError(Display*) { return 0; }

// Called by Xlib instead of exit() when our connection breaks; returning lets the receiver live
// on with the backend untrusted.
void markConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// Handles the events the server sends every client, so that keycode lookups follow a keymap
// that changed since the last press.
void drainEvents(Display* display) {
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

using KeyBits = std::array<char, 32>;

KeyBits keysDown(Display* display) {
    KeyBits down{};
    XQueryKeymap(display, down.data());
    return down;
}

bool isDown(const KeyBits& down, KeyCode code) {
    return (static_cast<unsigned char>(down[code / 8]) >> (code % 8)) & 1;
}

// Keycodes that carry a modifier (Shift, Lock, Control, Mod1..Mod5) and are down right now.
std::vector<KeyCode> heldModifierKeys(Display* display) {
    const KeyBits down = keysDown(display);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return {};
    std::vector<KeyCode> held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code != 0 && isDown(down, code) &&
            std::find(held.begin(), held.end(), code) == held.end()) {
            held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}

}  // namespace

XTestKeyboard::XTestKeyboard(std::string displayName, std::string limitation)
    : displayName_(std::move(displayName)), limitation_(std::move(limitation)) {
    open();
}

XTestKeyboard::~XTestKeyboard() = default;

bool XTestKeyboard::isTrusted() { return trusted_.load(); }

void XTestKeyboard::requestPermission() {
    if (connection_ != nullptr && trusted_.load()) {
        XSync(connection_->display, False);
        if (!connection_->lost) return;
    }
    open();
}

void XTestKeyboard::open() {
    trusted_.store(false);
    connection_.reset();
    XSetIOErrorHandler(continueAfterIoError);
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display == nullptr) return;
    auto connection = std::make_unique<Connection>(display);
    XSetIOErrorExitHandler(display, markConnectionLost, &connection->lost);

    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) return;
    int opcode = 0;
    int xkbMajor = XkbMajorVersion;
    int xkbMinor = XkbMinorVersion;
    connection->hasXkb =
        XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &xkbMajor, &xkbMinor);
    if (connection->lost) return;
    connection_ = std::move(connection);
    trusted_.store(true);
}

PressOutcome XTestKeyboard::pressKey(Key key) {
    if (connection_ == nullptr || !trusted_.load()) return PressOutcome::CannotPress;
    Display* display = connection_->display;
    drainEvents(display);
    const KeyCode code = XKeysymToKeycode(display, keyCodes(key).x11Keysym);
    if (connection_->lost) {
        trusted_.store(false);
        return PressOutcome::CannotPress;
    }
    if (code == 0) return PressOutcome::KeyUnavailable;

    // The server takes a release through XTest only for a key that XTest pressed; one held on a
    // real keyboard stays down and stays in effect. Only the keys that did go up are pressed
    // again afterwards: pressing the others would leave them stuck once the user lets go.
    std::vector<KeyCode> released = heldModifierKeys(display);
    for (KeyCode modifier : released) XTestFakeKeyEvent(display, modifier, False, CurrentTime);
    if (!released.empty()) {
        const KeyBits down = keysDown(display);
        std::erase_if(released, [&](KeyCode modifier) { return isDown(down, modifier); });
    }
    // Read after the releases, which can change what is latched.
    XkbStateRec state{};
    const bool haveState =
        connection_->hasXkb && XkbGetState(display, XkbUseCoreKbd, &state) == Success;
    if (haveState) {
        if (state.locked_mods != 0) XkbLockModifiers(display, XkbUseCoreKbd, state.locked_mods, 0);
        if (state.latched_mods != 0) {
            XkbLatchModifiers(display, XkbUseCoreKbd, state.latched_mods, 0);
        }
        if (state.locked_group != 0) XkbLockGroup(display, XkbUseCoreKbd, 0);
    }

    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);

    if (haveState) {
        if (state.locked_group != 0) XkbLockGroup(display, XkbUseCoreKbd, state.locked_group);
        if (state.latched_mods != 0) {
            XkbLatchModifiers(display, XkbUseCoreKbd, state.latched_mods, state.latched_mods);
        }
        if (state.locked_mods != 0) {
            XkbLockModifiers(display, XkbUseCoreKbd, state.locked_mods, state.locked_mods);
        }
    }
    for (KeyCode modifier : released) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XSync(display, False);

    if (connection_->lost) {
        trusted_.store(false);
        return PressOutcome::CannotPress;
    }
    return PressOutcome::Sent;
}

std::string XTestKeyboard::limitation() const { return limitation_; }

}  // namespace lecternix
