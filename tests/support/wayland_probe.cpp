// A focused Wayland window (xdg-shell toplevel) that reports every key event it receives on
// stdout, one line each, as a real client sees it through the keymap the compositor sent last:
//   keymap <name of layout 0>
//   press <keysym name> <depressed|latched|locked modifiers in hex>
//   release <keysym name> <modifiers in hex>
//   pointer <x> <y>   (the pointer entered the window or moved in it; surface coordinates)
// It prints "ready" once it holds the keyboard focus, and exits on SIGTERM or when the
// compositor's connection ends. Tests use it to see exactly what a synthetic key press delivered.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xdg-shell-client-protocol.h"

namespace {

// The window's size until the compositor asks for another (a tiling one asks for its tile).
constexpr int kWidth = 200;
constexpr int kHeight = 100;

// The state the callbacks share: main registers its address as the data pointer of the listeners,
// so it has to outlive the dispatch loop.
struct Probe {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_pointer* pointer = nullptr;
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    int width = kWidth;  // the size asked for last; the buffer's once it is attached
    int height = kHeight;
    // The size the current buffer was made with; onSurfaceConfigure compares it with the size
    // asked for last.
    int bufferWidth = 0;
    int bufferHeight = 0;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Both stay null until the first valid keymap arrives; a key before that is reported with the
    // name "?".
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    std::uint32_t modifiers = 0;
    bool ready = false;
};

// Flushes after each line, since stdout into a pipe is block-buffered: a waiting test would not
// see the line, and a SIGTERM would lose it.
void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The descriptor is this client's to close, on the early return too. The mapping stays valid after
// the close.
void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto& probe = *static_cast<Probe*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        return;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    // The size counts the terminating NUL, which is not part of the keymap text, hence size - 1.
    xkb_keymap* keymap =
        xkb_keymap_new_from_buffer(probe.context, static_cast<const char*>(mapped), size - 1,
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(mapped, size);
    // A keymap that does not compile leaves the earlier one and its state in use.
    if (keymap == nullptr) {
        say("keymap invalid");
        return;
    }
    if (probe.state != nullptr) xkb_state_unref(probe.state);
    if (probe.keymap != nullptr) xkb_keymap_unref(probe.keymap);
    probe.keymap = keymap;
    // The new state starts with no modifiers and layout 0 until the next modifiers event updates
    // it.
    probe.state = xkb_state_new(keymap);
    const char* layout = xkb_keymap_layout_get_name(keymap, 0);
    std::printf("keymap %s\n", layout != nullptr ? layout : "?");
    std::fflush(stdout);
}

// Reports the first focus only; losing the focus and gaining it again prints nothing more.
void onEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface, wl_array*) {
    auto& probe = *static_cast<Probe*>(data);
    if (surface == probe.surface && !probe.ready) {
        probe.ready = true;
        say("ready");
    }
}

// libwayland aborts when an event arrives whose listener entry is null, so events of no interest
// get empty handlers, here and below.
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}

// The name depends on the modifiers and layout in force. On a US layout, key 30 becomes keycode 38
// and prints "press a 0", or "press A 1" while Shift is held.
void onKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
           std::uint32_t keyState) {
    auto& probe = *static_cast<Probe*>(data);
    char name[64] = "?";
    if (probe.state != nullptr) {
        // XKB keycodes are Linux input event codes plus 8.
        xkb_keysym_get_name(xkb_state_key_get_one_sym(probe.state, key + 8), name, sizeof name);
    }
    std::printf("%s %s %x\n", keyState == WL_KEYBOARD_KEY_STATE_PRESSED ? "press" : "release", name,
                probe.modifiers);
    std::fflush(stdout);
}

// Keeps the three masks merged for printing but hands them to xkb separately. Shift held (1) with
// Caps Lock on (2) prints as 3. The group goes in as the locked layout, the last argument, so key
// names follow a layout switch.
void onModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                 std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto& probe = *static_cast<Probe*>(data);
    probe.modifiers = depressed | latched | locked;
    if (probe.state != nullptr)
        xkb_state_update_mask(probe.state, depressed, latched, locked, 0, 0, group);
}

// Key repeat is left to the client in Wayland; as this one does none, a held key gives a single
// press line.
void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

constexpr wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter,     onLeave,
                                                    onKey,    onModifiers, onRepeatInfo};

// Wayland's fixed-point numbers count 1/256 of a unit: 25728 prints as 100.50.
void sayPointer(wl_fixed_t x, wl_fixed_t y) {
    std::printf("pointer %.2f %.2f\n", wl_fixed_to_double(x), wl_fixed_to_double(y));
    std::fflush(stdout);
}

void onPointerEnter(void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
    sayPointer(x, y);
}
void onPointerLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void onPointerMotion(void*, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    sayPointer(x, y);
}
void onPointerButton(void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
void onPointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void onPointerFrame(void*, wl_pointer*) {}
void onPointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void onPointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void onPointerAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
// Sent only from seat version 8 on, while onGlobal binds at most version 5; it fills the
// listener's slot.
void onPointerAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}

constexpr wl_pointer_listener kPointerListener = {
    onPointerEnter,        onPointerLeave,       onPointerMotion,     onPointerButton,
    onPointerAxis,         onPointerFrame,       onPointerAxisSource, onPointerAxisStop,
    onPointerAxisDiscrete, onPointerAxisValue120};

// A keyboard or a pointer can appear on the seat later (a headless seat has none until a
// virtual one comes).
void onCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
    // Capabilities are announced again on each change, so the null checks keep a second
    // announcement from making a second keyboard or pointer, which would print every event twice.
    auto& probe = *static_cast<Probe*>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && probe.keyboard == nullptr) {
        probe.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(probe.keyboard, &kKeyboardListener, &probe);
    }
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && probe.pointer == nullptr) {
        probe.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(probe.pointer, &kPointerListener, &probe);
    }
}

void onSeatName(void*, wl_seat*, const char*) {}

constexpr wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

// A client that leaves pings unanswered may be treated as hung by the compositor.
void onPing(void*, xdg_wm_base* wmBase, std::uint32_t serial) { xdg_wm_base_pong(wmBase, serial); }

constexpr xdg_wm_base_listener kWmBaseListener = {onPing};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    auto& probe = *static_cast<Probe*>(data);
    // A string_view makes the comparisons below go by content, not by pointer.
    const std::string_view listed = interface;
    if (listed == wl_compositor_interface.name) {
        probe.compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    } else if (listed == wl_shm_interface.name) {
        probe.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (listed == xdg_wm_base_interface.name) {
        probe.wmBase =
            static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(probe.wmBase, &kWmBaseListener, &probe);
    } else if (listed == wl_seat_interface.name && probe.seat == nullptr) {
        // Binding above the advertised version is a protocol error, so the lower of the two is
        // used: 9 gives 5, 3 gives 3. Further seats are ignored.
        probe.seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
        wl_seat_add_listener(probe.seat, &kSeatListener, &probe);
    }
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// A white buffer of `width` x `height`, so that the compositor maps the window and the pointer
// finds it wherever it is in the tile.
wl_buffer* whiteBuffer(wl_shm* shm, int width, int height) {
    // Four bytes per pixel: 200 x 100 gives a stride of 800 and a size of 80000.
    const int stride = width * 4;
    const int size = stride * height;
    const int fd = memfd_create("wayland-probe", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive in the compositor, so the pool and the descriptor
    // can go at once.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

// Ends a configure sequence: onToplevelConfigure has already stored the size when this runs. The
// acknowledgement must precede the commit that answers it.
void onSurfaceConfigure(void* data, xdg_surface* xdgSurface, std::uint32_t serial) {
    auto& probe = *static_cast<Probe*>(data);
    xdg_surface_ack_configure(xdgSurface, serial);
    // Only a changed size needs a new buffer; a configure that merely changes the window's state
    // attaches the present one again.
    if (probe.buffer != nullptr &&
        (probe.bufferWidth != probe.width || probe.bufferHeight != probe.height)) {
        wl_buffer_destroy(probe.buffer);
        probe.buffer = nullptr;
    }
    if (probe.buffer == nullptr) {
        probe.buffer = whiteBuffer(probe.shm, probe.width, probe.height);
        probe.bufferWidth = probe.width;
        probe.bufferHeight = probe.height;
    }
    wl_surface_attach(probe.surface, probe.buffer, 0, 0);
    wl_surface_commit(probe.surface);
}

constexpr xdg_surface_listener kSurfaceListener = {onSurfaceConfigure};

// Only notes the size; the buffer follows in onSurfaceConfigure, which closes the same sequence.
void onToplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                         wl_array*) {
    auto& probe = *static_cast<Probe*>(data);
    // Zero leaves the size to the client.
    if (width > 0 && height > 0) {
        probe.width = width;
        probe.height = height;
    }
}
// A close request is ignored, so the window stays until the process ends.
void onToplevelClose(void*, xdg_toplevel*) {}
// This event and the next belong to later xdg-shell versions than the version 1 bound in onGlobal.
void onToplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}

constexpr xdg_toplevel_listener kToplevelListener = {onToplevelConfigure, onToplevelClose,
                                                     onToplevelBounds, onToplevelCapabilities};

}  // namespace

int main() {
    // A null name takes the display from the environment, WAYLAND_DISPLAY first.
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "wayland_probe: cannot connect to the Wayland display\n");
        return 1;
    }
    Probe probe;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &probe);
    // Returns once the compositor has listed its globals and onGlobal has bound them, so the check
    // below sees the full set. The seat's own events come later, in the loop.
    wl_display_roundtrip(display);
    if (probe.compositor == nullptr || probe.shm == nullptr || probe.wmBase == nullptr ||
        probe.seat == nullptr || probe.context == nullptr) {
        std::fprintf(stderr, "wayland_probe: the compositor lacks a needed global\n");
        return 1;
    }
    probe.surface = wl_compositor_create_surface(probe.compositor);
    xdg_surface* xdgSurface = xdg_wm_base_get_xdg_surface(probe.wmBase, probe.surface);
    xdg_surface_add_listener(xdgSurface, &kSurfaceListener, &probe);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdgSurface);
    xdg_toplevel_add_listener(toplevel, &kToplevelListener, &probe);
    xdg_toplevel_set_title(toplevel, "lecternix key probe");
    // This first commit carries no buffer: it asks for the first configure, and xdg-shell forbids
    // attaching a buffer before that. onSurfaceConfigure then makes the window visible.
    wl_surface_commit(probe.surface);

    // Each call sends pending requests, waits for events and runs their callbacks; it turns
    // negative when the connection fails or ends.
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
