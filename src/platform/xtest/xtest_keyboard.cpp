#include "platform/xtest/xtest_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/focus/x11_window_titles.h"
#include "platform/keyboard/key_table.h"
#include "platform/xtest/x11_error_handling.h"

namespace lecternix {
namespace {

constexpr int kMaxGroups = XkbNumKbdGroups;

// The part of the XKB keyboard state that decides what a plain key press means.
struct KeyboardState {
    unsigned baseMods = 0;
    unsigned latchedMods = 0;
    unsigned lockedMods = 0;
    int group = 0;  // the effective group: base, latched and locked together
    int baseGroup = 0;
    int latchedGroup = 0;
    int lockedGroup = 0;

    // A key pressed now arrives with no modifier, in `group`.
    bool plain() const {
        return baseMods == 0 && latchedMods == 0 && lockedMods == 0 && baseGroup == 0 &&
               latchedGroup == 0;
    }
};

KeyboardState fromRecord(const XkbStateRec& record) {
    return {record.base_mods,  record.latched_mods,  record.locked_mods, record.group,
            record.base_group, record.latched_group, record.locked_group};
}

KeyboardState fromEvent(const XkbStateNotifyEvent& event) {
    return {event.base_mods,  event.latched_mods,  event.locked_mods, event.group,
            event.base_group, event.latched_group, event.locked_group};
}

struct KeymapDeleter {
    void operator()(XkbDescPtr keymap) const { XkbFreeKeyboard(keymap, 0, True); }
};
using Keymap = std::unique_ptr<XkbDescRec, KeymapDeleter>;

// The keycode that gives `keysym` with no modifier in `group`, or 0.
KeyCode keycodeInGroup(XkbDescPtr keymap, KeySym keysym, int group) {
    for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
        unsigned modsUsed = 0;
        KeySym produced = NoSymbol;
        if (XkbKeyNumGroups(keymap, code) > 0 &&
            XkbTranslateKeyCode(keymap, static_cast<KeyCode>(code), XkbBuildCoreState(0, group),
                                &modsUsed, &produced) &&
            produced == keysym) {
            return static_cast<KeyCode>(code);
        }
    }
    return 0;
}

// A keycode no key of the keymap uses, from the top of the range down, or 0.
KeyCode spareKeycode(XkbDescPtr keymap) {
    for (int code = keymap->max_key_code; code >= keymap->min_key_code; --code) {
        if (XkbKeyNumGroups(keymap, code) == 0) return static_cast<KeyCode>(code);
    }
    return 0;
}

int groupCount(XkbDescPtr keymap) {
    int groups = 1;
    for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
        groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(keymap, code)));
    }
    return std::min(groups, kMaxGroups);
}

// Called by Xlib instead of exit() when our connection breaks; returning lets the receiver live
// on with the backend untrusted.
void markConnectionLost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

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

// Every press CannotPress: none was confirmed.
KeyboardService::PressesAndWindow nothingPressed(std::size_t count) {
    return {.outcomes = std::vector(count, PressOutcome::CannotPress)};
}

void fakeKey(Display* display, KeyCode code, bool down) {
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

}  // namespace

// The backend's display connection and what it knows of the keyboard from the server's events.
struct XTestKeyboard::Connection {
    explicit Connection(Display* opened) : display(opened) {}
    ~Connection() {
        const IoErrorsLeftToExitHandler ioErrors;
        unbindSpare();
        keymap.reset();
        XCloseDisplay(display);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Where a keysym is pressed: its keycode and the group it has that keysym in.
    struct KeyPlace {
        KeyCode code = 0;
        int group = 0;
    };

    // Selects the XKB state and keymap events, then reads the state once; from then on the
    // events keep it current. False without a usable XKB.
    bool followKeyboard() {
        int opcode = 0;
        int errorBase = 0;
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        if (!XkbQueryExtension(display, &opcode, &xkbEventBase, &errorBase, &major, &minor)) {
            return false;
        }
        constexpr unsigned long kEvents =
            XkbStateNotifyMask | XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        constexpr unsigned long kStateParts = XkbModifierStateMask | XkbModifierBaseMask |
                                              XkbModifierLatchMask | XkbModifierLockMask |
                                              XkbGroupStateMask | XkbGroupBaseMask |
                                              XkbGroupLatchMask | XkbGroupLockMask;
        if (!XkbSelectEvents(display, XkbUseCoreKbd, kEvents, kEvents) ||
            !XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify,
                                   XkbAllStateComponentsMask, kStateParts)) {
            return false;
        }
        XkbStateRec record{};
        if (XkbGetState(display, XkbUseCoreKbd, &record) != Success) return false;
        state = fromRecord(record);
        return true;
    }

    // Handles every event that has come in since the last press: keyboard state changes and
    // keymap changes, so that the next press sees both as they are now.
    void drainEvents() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                forgetKeymap();
                continue;
            }
            if (titles) takeWindowEvent(event);
            if (event.type != xkbEventBase) continue;
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            switch (xkb.any.xkb_type) {
                case XkbStateNotify:
                    state = fromEvent(xkb.state);
                    break;
                case XkbMapNotify:
                    XkbRefreshKeyboardMapping(const_cast<XkbMapNotifyEvent*>(&xkb.map));
                    forgetKeymap();
                    break;
                case XkbNewKeyboardNotify:
                    forgetKeymap();
                    break;
                default:
                    break;
            }
        }
    }

    // The events the focus question follows, as Xlib gives them.
    void takeWindowEvent(const XEvent& event) {
        switch (event.type) {
            case PropertyNotify:
                titles->propertyChanged(event.xproperty.window, event.xproperty.atom);
                break;
            case DestroyNotify:
                titles->windowMovedOrGone(event.xdestroywindow.window);
                break;
            case ReparentNotify:
                titles->windowMovedOrGone(event.xreparent.window);
                break;
            default:
                break;
        }
    }

    // The keycodes of `keys` when every one of them can be pressed as it is: XKB followed, no
    // modifier, latch or lock in effect and each keysym in the current group. None otherwise.
    std::optional<std::vector<KeyCode>> plainCodes(std::span<const Key> keys) {
        drainEvents();
        if (!hasXkb || !state.plain()) return std::nullopt;
        std::vector<KeyCode> codes;
        codes.reserve(keys.size());
        for (const Key key : keys) {
            const std::optional<KeyPlace> place = findKey(key, state.group);
            if (lost || !place.has_value() || place->group != state.group) return std::nullopt;
            codes.push_back(place->code);
        }
        return codes;
    }

    void forgetKeymap() {
        keymap.reset();
        places = {};
    }

    // The keymap's key types and symbols, fetched again only after the server said they changed.
    XkbDescPtr currentKeymap() {
        if (keymap == nullptr) {
            keymap.reset(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
        }
        return keymap.get();
    }

    // `keysym` in `preferredGroup` when that group has it, else in the first group that does.
    std::optional<KeyPlace> findKey(Key key, int preferredGroup) {
        XkbDescPtr map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        const KeySym keysym = keyCodes(key).x11Keysym;
        std::array<int, kMaxGroups + 1> order{preferredGroup};
        const int groups = groupCount(map);
        for (int group = 0; group < groups; ++group) order[group + 1] = group;
        for (int i = 0; i <= groups; ++i) {
            const int group = order[i];
            std::optional<KeyCode>& known = places[static_cast<size_t>(key)][group];
            if (!known.has_value()) known = keycodeInGroup(map, keysym, group);
            if (*known != 0) return KeyPlace{*known, group};
        }
        return std::nullopt;
    }

    // No group has the keysym of `key`: binds it to a spare keycode, as the one keysym of the
    // key's one group, so that it comes out whatever group is in effect. The binding stays
    // until another keysym needs the keycode or the backend goes: an application that reads
    // the keymap only when it looks a key event up (Xlib does) would find the keycode unbound
    // if it went right after the press.
    std::optional<KeyPlace> bindSpare(Key key) {
        XkbDescPtr map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        const KeyCode code = ownsSpare(map) ? spare->code : spareKeycode(map);
        if (code == 0) return std::nullopt;
        KeySym keysym = keyCodes(key).x11Keysym;
        XChangeKeyboardMapping(display, code, 1, &keysym, 1);
        spare = SpareBinding{code, keysym};
        return KeyPlace{code, state.group};
    }

    // Whether the spare keycode still carries only what the backend bound to it; a keymap
    // loaded since may have given it to a key of its own.
    bool ownsSpare(XkbDescPtr map) const {
        return spare.has_value() && spare->code >= map->min_key_code &&
               spare->code <= map->max_key_code && XkbKeyNumGroups(map, spare->code) == 1 &&
               XkbKeySymEntry(map, spare->code, 0, 0) == spare->keysym;
    }

    void unbindSpare() {
        if (!spare.has_value() || lost) return;
        drainEvents();
        XkbDescPtr map = currentKeymap();
        if (map != nullptr && ownsSpare(map)) {
            KeySym unbound = NoSymbol;
            XChangeKeyboardMapping(display, spare->code, 1, &unbound, 1);
            XSync(display, False);
        }
        spare.reset();
    }

    // Presses `key` at `place` with every modifier, latch and lock the backend can clear out of
    // the way and the group of `place` locked, then puts the user's state back.
    void pressWithStateCleared(Key key, KeyPlace place) {
        // The server takes a release through XTest only for a key that XTest pressed; one held on a
        // real keyboard stays down and stays in effect. Only the keys that did go up are pressed
        // again afterwards: pressing the others would leave them stuck once the user lets go.
        std::vector<KeyCode> released = heldModifierKeys(display);
        for (KeyCode modifier : released) fakeKey(display, modifier, false);
        if (!released.empty()) {
            const KeyBits down = keysDown(display);
            std::erase_if(released, [&](KeyCode modifier) { return isDown(down, modifier); });
        }
        // Read after the releases, which can change what is latched and the group in effect.
        XkbStateRec now{};
        const bool haveState = hasXkb && XkbGetState(display, XkbUseCoreKbd, &now) == Success;
        if (haveState) {
            if (auto found = findKey(key, now.group)) place = *found;
        }
        const bool moveGroup = haveState && place.group != now.group;
        if (haveState) {
            if (now.locked_mods != 0) XkbLockModifiers(display, XkbUseCoreKbd, now.locked_mods, 0);
            if (now.latched_mods != 0) {
                XkbLatchModifiers(display, XkbUseCoreKbd, now.latched_mods, 0);
            }
            if (moveGroup) XkbLockGroup(display, XkbUseCoreKbd, place.group);
        }

        fakeKey(display, place.code, true);
        fakeKey(display, place.code, false);

        if (haveState) {
            if (moveGroup) XkbLockGroup(display, XkbUseCoreKbd, now.locked_group);
            if (now.latched_mods != 0) {
                XkbLatchModifiers(display, XkbUseCoreKbd, now.latched_mods, now.latched_mods);
            }
            if (now.locked_mods != 0) {
                XkbLockModifiers(display, XkbUseCoreKbd, now.locked_mods, now.locked_mods);
            }
        }
        for (KeyCode modifier : released) fakeKey(display, modifier, true);
    }

    Display* display;
    int xkbEventBase = 0;
    bool hasXkb = false;
    // Set by Xlib's exit handler when the server goes away; the display is dead from then on.
    bool lost = false;
    // Serials of the requests the server refused since the last press began.
    std::vector<unsigned long> refusedSerials;
    // The focused window's title, asked on this connection; none unless the backend names it.
    std::optional<X11WindowTitles> titles;
    KeyboardState state;
    Keymap keymap;
    // Per key and group, the keycode found in `keymap` (0: none), until the keymap changes.
    std::array<std::array<std::optional<KeyCode>, kMaxGroups>, kKeyTable.size()> places{};
    struct SpareBinding {
        KeyCode code;
        KeySym keysym;
    };
    std::optional<SpareBinding> spare;  // a keycode the backend bound to a missing keysym
};

XTestKeyboard::XTestKeyboard(std::string displayName, std::string limitation,
                             bool namesFocusedWindow)
    : displayName_(std::move(displayName)),
      limitation_(std::move(limitation)),
      namesFocusedWindow_(namesFocusedWindow) {
    open();
}

XTestKeyboard::~XTestKeyboard() = default;

bool XTestKeyboard::isTrusted() { return trusted_.load(); }

void XTestKeyboard::requestPermission() {
    const std::lock_guard lock(connectionMutex_);
    if (connection_ != nullptr && trusted_.load()) {
        const IoErrorsLeftToExitHandler ioErrors;
        XSync(connection_->display, False);
        if (!connection_->lost) return;
    }
    open();
}

void XTestKeyboard::open() {
    trusted_.store(false);
    connection_.reset();
    const IoErrorsLeftToExitHandler ioErrors;
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display == nullptr) return;
    auto connection = std::make_unique<Connection>(display);
    XSetIOErrorExitHandler(display, markConnectionLost, &connection->lost);
    if (!recordRefusedRequests(display, &connection->refusedSerials)) return;

    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) return;
    connection->hasXkb = connection->followKeyboard();
    if (namesFocusedWindow_) {
        connection->titles =
            X11WindowTitles::on(XGetXCBConnection(display), DefaultScreen(display));
    }
    if (connection->lost) return;
    connection_ = std::move(connection);
    trusted_.store(true);
}

std::optional<PressOutcome> XTestKeyboard::queuePress(Key key) {
    Connection& connection = *connection_;
    Display* display = connection.display;
    connection.drainEvents();

    std::optional<Connection::KeyPlace> place;
    if (connection.hasXkb) {
        place = connection.findKey(key, connection.state.group);
    } else if (const KeyCode code = XKeysymToKeycode(display, keyCodes(key).x11Keysym)) {
        place = Connection::KeyPlace{code, 0};
    }
    if (!place.has_value() && connection.hasXkb) place = connection.bindSpare(key);
    if (connection.lost) return PressOutcome::CannotPress;
    if (!place.has_value()) return PressOutcome::KeyUnavailable;

    if (connection.hasXkb && connection.state.plain() && place->group == connection.state.group) {
        fakeKey(display, place->code, true);
        fakeKey(display, place->code, false);
    } else {
        connection.pressWithStateCleared(key, *place);
    }
    return std::nullopt;
}

PressOutcome XTestKeyboard::pressKey(Key key) { return pressKeys({&key, 1}).front(); }

std::vector<PressOutcome> XTestKeyboard::pressKeys(std::span<const Key> keys) {
    const std::lock_guard lock(connectionMutex_);
    return pressLocked(keys, false).outcomes;
}

KeyboardService::PressesAndWindow XTestKeyboard::pressKeysOnAnyThread(std::span<const Key> keys,
                                                                      bool askWindow) {
    const std::lock_guard lock(connectionMutex_);
    return pressLocked(keys, askWindow);
}

KeyboardService::PressesAndWindow XTestKeyboard::pressLocked(std::span<const Key> keys,
                                                             bool askWindow) {
    if (connection_ == nullptr || !trusted_.load()) return nothingPressed(keys.size());
    const IoErrorsLeftToExitHandler ioErrors;
    if (std::optional<std::vector<KeyCode>> codes = connection_->plainCodes(keys)) {
        return pressPlainLocked(*codes, askWindow);
    }
    if (connection_->lost) {
        trusted_.store(false);
        return nothingPressed(keys.size());
    }
    return pressPreparedLocked(keys, askWindow);
}

KeyboardService::PressesAndWindow XTestKeyboard::pressPlainLocked(std::span<const KeyCode> codes,
                                                                  bool askWindow) {
    PressesAndWindow result = nothingPressed(codes.size());
    Connection& connection = *connection_;
    xcb_connection_t* xcb = XGetXCBConnection(connection.display);
    // Key down and key up of every key, then the focus question or a request whose reply shows
    // the server has taken them: one write, one round trip. Errors of the keys come before that
    // reply, so checking them afterwards costs nothing more.
    std::vector<xcb_void_cookie_t> keyRequests;
    keyRequests.reserve(codes.size() * 2);
    for (const KeyCode code : codes) {
        for (const std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            keyRequests.push_back(
                xcb_test_fake_input_checked(xcb, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
        }
    }
    if (askWindow && connection.titles) {
        const X11WindowTitles::Question question = connection.titles->ask();
        result.window =
            connection.titles->answer(question, [&connection] { connection.drainEvents(); });
        result.windowAsked = true;
    } else {
        std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));  // NOLINT
    }
    if (xcb_connection_has_error(xcb) != 0) {
        connection.lost = true;
        trusted_.store(false);
        return nothingPressed(codes.size());
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
        bool refused = false;
        for (const xcb_void_cookie_t request : {keyRequests[2 * i], keyRequests[2 * i + 1]}) {
            xcb_generic_error_t* error = xcb_request_check(xcb, request);
            refused = refused || error != nullptr;
            std::free(error);  // NOLINT: allocated by XCB
        }
        result.outcomes[i] = refused ? PressOutcome::KeyUnavailable : PressOutcome::Sent;
    }
    return result;
}

KeyboardService::PressesAndWindow XTestKeyboard::pressPreparedLocked(std::span<const Key> keys,
                                                                     bool askWindow) {
    PressesAndWindow result = nothingPressed(keys.size());
    std::vector<PressOutcome>& outcomes = result.outcomes;
    Connection& connection = *connection_;
    Display* display = connection.display;
    connection.refusedSerials.clear();

    // The requests of press i have the serials from firstSerial[i] up to firstSerial[i + 1]; the
    // one XSync at the end makes the server answer for all of them, so the serial of a refused
    // request tells which press it belongs to.
    std::vector<unsigned long> firstSerial(keys.size() + 1, 0);
    std::vector<bool> queued(keys.size(), false);
    size_t reached = 0;
    for (; reached < keys.size() && !connection.lost; ++reached) {
        firstSerial[reached] = NextRequest(display);
        if (const std::optional<PressOutcome> outcome = queuePress(keys[reached])) {
            outcomes[reached] = *outcome;
        } else {
            queued[reached] = true;
        }
    }
    firstSerial[reached] = NextRequest(display);
    // The focus question goes out right after the keys, before the XSync, whose round trip
    // brings its first replies too; the server answers it once it has taken the keys.
    std::optional<X11WindowTitles::Question> question;
    if (askWindow && connection.titles) question = connection.titles->ask();
    XSync(display, False);
    // A connection lost before the server answered leaves every queued press unconfirmed.
    if (connection.lost) {
        trusted_.store(false);
        return result;
    }
    const std::vector<unsigned long>& refused = connection.refusedSerials;
    for (size_t i = 0; i < reached; ++i) {
        if (!queued[i]) continue;
        const bool anyRefused = std::any_of(refused.begin(), refused.end(), [&](unsigned long s) {
            return s >= firstSerial[i] && s < firstSerial[i + 1];
        });
        outcomes[i] = anyRefused ? PressOutcome::KeyUnavailable : PressOutcome::Sent;
    }
    if (question) {
        result.window =
            connection.titles->answer(*question, [&connection] { connection.drainEvents(); });
        result.windowAsked = true;
        // XCB reads these replies itself, so a connection lost meanwhile shows only there.
        if (xcb_connection_has_error(XGetXCBConnection(display)) != 0) {
            connection.lost = true;
            trusted_.store(false);
            result.windowAsked = false;
            result.window.reset();
        }
    }
    return result;
}

std::string XTestKeyboard::limitation() const { return limitation_; }

}  // namespace lecternix
