// The wlroots virtual keyboard backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"

extern "C" lecternix::KeyboardService* lecternixMakeVirtualKeyboard() {
    return new lecternix::WlrVirtualKeyboard();
}

extern "C" bool lecternixCompositorListsVirtualKeyboard() {
    return lecternix::compositorListsVirtualKeyboard();
}
