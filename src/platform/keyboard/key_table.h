#pragma once

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/keyboard.h"

namespace lecternix {

// How every keyboard backend names one of the keys; each backend's keymap holds every row, so
// either key profile can be pressed without rebuilding it.
struct KeyCodes {
    Key key;
    std::uint32_t x11Keysym;  // X keysym, looked up in the keymap by the XTest backend
    std::uint16_t evdevCode;  // Linux input event code, sent by uinput and the virtual keyboard
};

inline constexpr std::array<KeyCodes, 6> kKeyTable = {{
    {Key::RightArrow, XK_Right, KEY_RIGHT},
    {Key::LeftArrow, XK_Left, KEY_LEFT},
    {Key::LetterB, XK_b, KEY_B},
    {Key::Escape, XK_Escape, KEY_ESC},
    {Key::PageDown, XK_Page_Down, KEY_PAGEDOWN},
    {Key::PageUp, XK_Page_Up, KEY_PAGEUP},
}};

// Rows are in the order of Key, so a key's row is found by its value.
static_assert([] {
    for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
        if (kKeyTable[i].key != static_cast<Key>(i)) return false;
    }
    return true;
}());

// The table row of `key`; every Key has one.
constexpr const KeyCodes& keyCodes(Key key) { return kKeyTable[static_cast<std::size_t>(key)]; }

}  // namespace lecternix
