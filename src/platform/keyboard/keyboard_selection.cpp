#include "platform/keyboard/keyboard_selection.h"

namespace lecternix {

std::optional<KeyboardSetting> parseKeyboardSetting(std::string_view text) {
    if (text == "auto") return KeyboardSetting::Auto;
    if (text == "xtest") return KeyboardSetting::XTest;
    if (text == "uinput") return KeyboardSetting::UInput;
    if (text == "virtual-keyboard") return KeyboardSetting::VirtualKeyboard;
    return std::nullopt;
}

std::string keyboardSettingError(std::string_view origin, std::string_view value) {
    std::string text(origin);
    text += ": unknown keyboard backend \"";
    text += value;
    text += "\"; use auto, xtest, uinput or virtual-keyboard";
    return text;
}

SessionKind sessionKindOf(std::string_view xdgSessionType, bool hasDisplay,
                          bool hasWaylandDisplay) {
    if (xdgSessionType == "x11") return SessionKind::X11;
    if (xdgSessionType == "wayland") return SessionKind::Wayland;
    if (hasWaylandDisplay) return SessionKind::Wayland;
    if (hasDisplay) return SessionKind::X11;
    return SessionKind::Other;
}

KeyboardBackend chooseKeyboardBackend(KeyboardSetting setting, SessionKind session,
                                      bool uinputWritable,
                                      const std::function<bool()>& displayReachable) {
    switch (setting) {
        case KeyboardSetting::XTest:
            return KeyboardBackend::XTest;
        case KeyboardSetting::UInput:
            return KeyboardBackend::UInput;
        case KeyboardSetting::VirtualKeyboard:
            return KeyboardBackend::VirtualKeyboard;
        case KeyboardSetting::Auto:
            break;
    }
    if (session == SessionKind::X11) {
        if (displayReachable() || !uinputWritable) return KeyboardBackend::XTest;
        return KeyboardBackend::UInput;
    }
    if (uinputWritable) return KeyboardBackend::UInput;
    return displayReachable() ? KeyboardBackend::XTest : KeyboardBackend::UInput;
}

}  // namespace lecternix
