// The uinput backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/uinput/uinput_keyboard.h"

extern "C" lecternix::KeyboardService* lecternixMakeUInputKeyboard(const std::string& devicePath) {
    return new lecternix::UInputKeyboard(devicePath);
}
