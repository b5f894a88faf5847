// The wlroots virtual keyboard backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"

// The caller owns the returned object. Its constructor already tries to connect, and a failure
// shows through isTrusted, not as a null pointer.
extern "C" lecternix::KeyboardService* lecternixMakeVirtualKeyboard(
    std::optional<lecternix::MainLoop> loop) {
    return new lecternix::WlrVirtualKeyboard(std::string(), loop);
}

extern "C" bool lecternixCompositorListsVirtualKeyboard() {
    return lecternix::compositorListsVirtualKeyboard();
}
