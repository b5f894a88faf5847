/*
 * Presses keys and moves the pointer through a Wayland compositor's virtual keyboard and virtual
 * pointer protocols. `open` connects, binds the globals, uploads a keymap made from the key table
 * and publishes the connection only after the compositor has accepted it. `pressKey` and
 * `movePointer` queue requests, flush them and read what has arrived, so a failure is noticed at
 * the next use or, with a main loop, by the descriptor watch. Each of these paths leads to
 * `connectionLost`, which tells the handler, tries `open` at once and otherwise leaves a repeating
 * timer to try again.
 */
#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "platform/keyboard/key_table.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace lecternix {

namespace {

// Compared with the interface names the registry announces, so they must match the protocol's
// names exactly.
constexpr std::string_view kManagerInterface = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kPointerManagerInterface = "zwlr_virtual_pointer_manager_v1";
// XKB keycodes are Linux input event codes plus 8.
constexpr std::uint32_t kXkbKeycodeOffset = 8;

// The globals this backend binds, filled while the registry lists them.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;  // none where it is not listed
    bool managerListed = false;
    bool bind = false;  // false: only note whether the manager is listed
};

// Called once for each global while a round trip dispatches the registry's events. The first
// global of each kind is bound and later ones are passed over, so with two seats the keyboard goes
// to the one listed first.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t /*version*/) {
    auto& globals = *static_cast<Globals*>(data);
    const std::string_view listed = interface;
    if (listed == kManagerInterface) {
        globals.managerListed = true;
        if (globals.bind && globals.manager == nullptr) {
            globals.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    } else if (listed == kPointerManagerInterface && globals.bind &&
               globals.pointerManager == nullptr) {
        globals.pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    } else if (listed == wl_seat_interface.name && globals.bind && globals.seat == nullptr) {
        // Version 1 suffices: the seat is only named when the keyboard is made.
        globals.seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}

// Does nothing, but has to exist: libwayland aborts when an event arrives for a null listener
// entry.
void onGlobalRemove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// An empty name becomes null, for which libwayland takes the display from the environment.
wl_display* connectTo(const std::string& displayName) {
    return wl_display_connect(displayName.empty() ? nullptr : displayName.c_str());
}

// A keymap of exactly the keys of the key table, each with its one keysym on its evdev code, in
// xkbcommon's own text form. It names no include file, so it compiles the same in the
// compositor and in every client whatever XKB data they have.
std::string keymapText() {
    std::string keycodes;
    std::string symbols;
    // The offset goes into both the key's name and its number. For example, evdev code 105 gives
    // "<I113> = 113;" and a matching "key <I113>" line with the row's keysym.
    for (const KeyCodes& row : kKeyTable) {
        const std::string code = std::to_string(row.evdevCode + kXkbKeycodeOffset);
        char keysym[64] = {};
        xkb_keysym_get_name(row.x11Keysym, keysym, sizeof keysym);
        keycodes += "    <I" + code + "> = " + code + ";\n";
        symbols += "    key <I" + code + "> { [ " + keysym + " ] };\n";
    }
    const std::string source =
        "xkb_keymap {\n"
        "  xkb_keycodes \"lecternix\" {\n    minimum = 8;\n    maximum = 255;\n" +
        keycodes +
        "  };\n"
        "  xkb_types \"lecternix\" {\n"
        "    type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
        "  };\n"
        "  xkb_compatibility \"lecternix\" { };\n"
        "  xkb_symbols \"lecternix\" {\n    name[Group1] = \"Lecternix keys\";\n" +
        symbols + "  };\n};\n";

    // Keeps the system's XKB directories and environment defaults out of the compilation.
    xkb_context* context = xkb_context_new(static_cast<xkb_context_flags>(
        XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (context == nullptr) return {};
    // Compiling here finds a bad keymap before the compositor sees it: the text stays empty and
    // `open` gives up.
    xkb_keymap* keymap = xkb_keymap_new_from_string(
        context, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::string text;
    if (keymap != nullptr) {
        // The returned string is allocated for the caller, so it is copied and then freed.
        if (char* compiled = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)) {
            text = compiled;
            std::free(compiled);
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return text;
}

// A sealed memfd holding `text` and its terminating NUL, as the keymap request expects; -1 on
// failure.
int keymapFile(const std::string& text) {
    const int fd = memfd_create("lecternix-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const char* data = text.c_str();
    // The extra byte is the terminating NUL, which c_str() provides and which `open` counts in the
    // size it announces.
    std::size_t left = text.size() + 1;
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        // An interrupted write is repeated, and a short one goes on from where it stopped.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            close(fd);
            return -1;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Only after the last write, since F_SEAL_WRITE refuses further ones. The receiver can then
    // map the file knowing that it will neither shrink nor change, and F_SEAL_SEAL fixes the set
    // of seals.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// Milliseconds of the monotonic clock, wrapping as the protocol's 32-bit time does.
std::uint32_t nowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 12 s and 345678901 ns give 12345. The cast keeps the low 32 bits, so the count
    // starts again from 0 after about 49.7 days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000U);
}

// Sends every queued request, waiting briefly while the socket is full; false when the
// connection has failed.
bool flushAll(wl_display* display) {
    // At most 20 tries with up to 10 ms of waiting after each, so a compositor that has stopped
    // reading holds the caller for about 200 ms before it counts as failed.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (wl_display_flush(display) >= 0) return true;
        // EAGAIN means only that the socket is full; any other error is final.
        if (errno != EAGAIN) return false;
        pollfd writable{wl_display_get_fd(display), POLLOUT, 0};
        poll(&writable, 1, 10);
    }
    return false;
}

// Reads and handles whatever the compositor has sent, without waiting, so that its events
// never pile up and a protocol error or a closed connection is seen; false when the connection
// has failed.
bool handleArrivedEvents(wl_display* display) {
    // Preparing to read fails while events are still queued, so those are dispatched first until
    // the queue is empty.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
    }
    pollfd readable{wl_display_get_fd(display), POLLIN, 0};
    // A prepared read must end in either a read or a cancel. A hang-up also makes poll report the
    // descriptor, so the read is tried then and the closed connection shows as an error.
    if (poll(&readable, 1, 0) > 0) {
        if (wl_display_read_events(display) < 0) return false;
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0 && wl_display_get_error(display) == 0;
}

constexpr std::string_view kCompositorGoneNotice =
    "The Wayland compositor went away; keys wait until it is back.";
constexpr std::string_view kCompositorBackNotice =
    "The Wayland compositor is back; keys go through its virtual keyboard again.";

}  // namespace

// Uses a short connection of its own. `bind` stays false, so nothing is created in the compositor,
// and the round trip makes sure that the globals have been listed before the flag is read.
bool compositorListsVirtualKeyboard(const std::string& displayName) {
    wl_display* display = connectTo(displayName);
    if (display == nullptr) return false;
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    const bool listed = wl_display_roundtrip(display) >= 0 && globals.managerListed;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return listed;
}

struct WlrVirtualKeyboard::Connection {
    explicit Connection(wl_display* connected) : display(connected) {}
    // Devices go before the managers that made them, and every proxy before the display.
    // Disconnecting does not send what is still queued, hence the flush, which lets the compositor
    // see the destroy requests. Members still null, as after an `open` that ended early, are
    // skipped; `display` must not be null.
    ~Connection() {
        if (pointer != nullptr) zwlr_virtual_pointer_v1_destroy(pointer);
        if (globals.pointerManager != nullptr) {
            zwlr_virtual_pointer_manager_v1_destroy(globals.pointerManager);
        }
        if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (globals.manager != nullptr) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
        if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
        if (registry != nullptr) wl_registry_destroy(registry);
        wl_display_flush(display);
        wl_display_disconnect(display);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display;
    wl_registry* registry = nullptr;
    Globals globals;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
};

WlrVirtualKeyboard::WlrVirtualKeyboard(std::string displayName, std::optional<MainLoop> loop)
    : displayName_(std::move(displayName)), loop_(loop) {
    open();
}

WlrVirtualKeyboard::~WlrVirtualKeyboard() {
    // The watch goes before the connection whose descriptor it watches.
    watch_.reset();
}

void WlrVirtualKeyboard::setNoticeHandler(std::function<void(const std::string&)> handler) {
    noticeHandler_ = std::move(handler);
}

void WlrVirtualKeyboard::tell(const std::string& notice) {
    if (noticeHandler_) noticeHandler_(notice);
}

// Run by the watch when the descriptor has something to read, which is how a compositor that goes
// away is noticed between key presses.
void WlrVirtualKeyboard::handleReadable() {
    if (connection_ != nullptr && handleArrivedEvents(connection_->display)) return;
    connectionLost();
}

// The watch goes before the connection whose descriptor it watches. The loss is told before the
// first new attempt, so the handler hears of it before any notice that the compositor is back.
void WlrVirtualKeyboard::connectionLost() {
    watch_.reset();
    trusted_.store(false);
    pointerReady_.store(false);
    connection_.reset();
    tell(std::string(kCompositorGoneNotice));
    open();
    if (trusted_.load()) {
        tell(std::string(kCompositorBackNotice));
        return;
    }
    // Without a main loop nothing retries by itself, and the next attempt waits for
    // `requestPermission`. A timer already running is kept rather than doubled.
    if (!loop_ || reconnect_ != nullptr) return;
    reconnect_ = loop_->timers.scheduleRepeating(kReconnectInterval, [this] {
        open();
        if (trusted_.load()) tell(std::string(kCompositorBackNotice));
    });
}

bool WlrVirtualKeyboard::isTrusted() { return trusted_.load(); }

bool WlrVirtualKeyboard::canMovePointer() { return pointerReady_.load(); }

void WlrVirtualKeyboard::requestPermission() {
    // A connection that still works is kept, after a look at its arrived events to make sure;
    // anything else is replaced by a new one.
    if (connection_ != nullptr && trusted_.load() && handleArrivedEvents(connection_->display)) {
        return;
    }
    open();
}

// Starts from nothing each time and builds the new connection in a local variable. An early return
// therefore destroys what was made so far and leaves both flags false with no connection
// published.
void WlrVirtualKeyboard::open() {
    trusted_.store(false);
    pointerReady_.store(false);
    watch_.reset();
    connection_.reset();
    wl_display* display = connectTo(displayName_);
    if (display == nullptr) return;
    auto connection = std::make_unique<Connection>(display);
    connection->globals.bind = true;
    connection->registry = wl_display_get_registry(display);
    wl_registry_add_listener(connection->registry, &kRegistryListener, &connection->globals);
    // The globals are filled in by `onGlobal` during this round trip; before it they are all null.
    if (wl_display_roundtrip(display) < 0) return;
    Globals& globals = connection->globals;
    // The keyboard needs both its manager and a seat, while a missing pointer manager only costs
    // the pointer.
    if (globals.manager == nullptr || globals.seat == nullptr) return;

    const std::string keymap = keymapText();
    if (keymap.empty()) return;
    const int fd = keymapFile(keymap);
    if (fd < 0) return;
    // The keymap follows at once because the protocol accepts no key before it.
    connection->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    // The request takes its own copy of the descriptor.
    zwp_virtual_keyboard_v1_keymap(connection->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(keymap.size() + 1));
    close(fd);
    // On the keyboard's seat, so that both act as one user's devices.
    if (globals.pointerManager != nullptr) {
        connection->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
            globals.pointerManager, globals.seat);
    }
    // A compositor that refuses the keyboard says so with a protocol error by this round trip.
    if (wl_display_roundtrip(display) < 0 || wl_display_get_error(display) != 0) return;
    // Read before the move, which leaves `connection` null.
    const bool pointer = connection->pointer != nullptr;
    connection_ = std::move(connection);
    trusted_.store(true);
    pointerReady_.store(pointer);
    if (!loop_) return;
    // From inside its own tick too: the keyboard is back.
    reconnect_.reset();
    // Watches the descriptor of the connection just published; `open` and `connectionLost` both
    // drop the watch before that connection.
    watch_ =
        loop_->descriptors.watchReadable(wl_display_get_fd(display), [this] { handleReadable(); });
}

PressOutcome WlrVirtualKeyboard::pressKey(Key key) {
    if (connection_ == nullptr || !trusted_.load()) return PressOutcome::CannotPress;
    // The plain evdev code, without the offset of 8: the keymap's numbers include it, and clients
    // add it to the code they receive.
    const std::uint32_t code = keyCodes(key).evdevCode;
    const std::uint32_t time = nowMilliseconds();
    zwp_virtual_keyboard_v1_key(connection_->keyboard, time, code, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(connection_->keyboard, time, code, WL_KEYBOARD_KEY_STATE_RELEASED);
    // The requests above are only queued until the flush. Reading afterwards catches an error that
    // has already arrived, so `Sent` means handed to the compositor, not acted on by an
    // application. A press that fails here is not repeated after a reconnection.
    if (!flushAll(connection_->display) || !handleArrivedEvents(connection_->display)) {
        connectionLost();
        return PressOutcome::CannotPress;
    }
    return PressOutcome::Sent;
}

PressOutcome WlrVirtualKeyboard::movePointer(int dx, int dy) {
    if (connection_ == nullptr || connection_->pointer == nullptr || !trusted_.load()) {
        return PressOutcome::CannotPress;
    }
    // The protocol takes 24.8 fixed-point numbers, so a `dx` of 5 travels as 1280.
    zwlr_virtual_pointer_v1_motion(connection_->pointer, nowMilliseconds(), wl_fixed_from_int(dx),
                                   wl_fixed_from_int(dy));
    // The frame closes the group, so the compositor applies both axes as one move.
    zwlr_virtual_pointer_v1_frame(connection_->pointer);
    if (!flushAll(connection_->display) || !handleArrivedEvents(connection_->display)) {
        // Keyboard and pointer share the connection, so a failure here takes the keyboard down as
        // well until `open` succeeds again.
        connectionLost();
        return PressOutcome::CannotPress;
    }
    return PressOutcome::Sent;
}

// The same text whatever the state: it describes the reach of this way of pressing keys, and the
// loss of a compositor is told through the notice handler instead.
std::string WlrVirtualKeyboard::limitation() const {
    return "Key presses reach Wayland and Xwayland applications through the virtual keyboard of "
           "sway and other wlroots compositors; on another desktop use --keyboard auto.";
}

}  // namespace lecternix
