#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// Which keyboard backend the user asked for (`--keyboard`, `LECTERNIX_KEYBOARD`); default Auto.
enum class KeyboardSetting { Auto, XTest, UInput, VirtualKeyboard, Portal };

// "auto", "xtest", "uinput", "virtual-keyboard" or "portal", exactly; none for anything else.
std::optional<KeyboardSetting> parseKeyboardSetting(std::string_view text);

// The start-up error for a value `parseKeyboardSetting` refused. `origin` names where it came
// from ("--keyboard" or "LECTERNIX_KEYBOARD"); the text lists the values the setting takes.
std::string keyboardSettingError(std::string_view origin, std::string_view value);

enum class SessionKind { X11, Wayland, Other };

// `xdgSessionType` decides when it is "x11" or "wayland". Otherwise (unset, "tty" as under
// startx, ...) the display variables do: X11 with DISPLAY and no WAYLAND_DISPLAY, Wayland with
// WAYLAND_DISPLAY, else Other (a console).
SessionKind sessionKindOf(std::string_view xdgSessionType, bool hasDisplay, bool hasWaylandDisplay);

// XTest: the X server's XTEST extension. UInput: a kernel virtual keyboard. VirtualKeyboard:
// the wlroots zwp_virtual_keyboard_manager_v1 global. Portal: the RemoteDesktop portal.
enum class KeyboardBackend { XTest, UInput, VirtualKeyboard, Portal };

// The name `--keyboard` takes for `backend`: "xtest", "uinput", "virtual-keyboard", "portal".
std::string_view keyboardBackendName(KeyboardBackend backend);

// What the choice depends on. The probes are asked lazily, each at most once and only when the
// answer depends on it: opening a display can start Xwayland, and asking the portal can start
// its service.
struct SessionFacts {
    SessionKind session = SessionKind::Other;
    bool uinputWritable = false;
    std::function<bool()> displayReachable;  // an X display with XTEST answers
    std::function<bool()>
        virtualKeyboardListed;                   // the compositor lists the virtual-keyboard global
    std::function<bool()> portalOffersKeyboard;  // the portal lists keyboard among its devices
};

// The backend for `setting`. An explicit setting is taken as it is. Auto takes XTest in an X11
// session whose display is reachable and has XTEST, else uinput when writable, else XTest.
// In a Wayland session: uinput when writable (reaches every application, no dialog), else the
// virtual keyboard when the compositor lists it, else the portal when it offers a keyboard,
// else XTest when the display is reachable (X11 applications only), else uinput. On a console:
// uinput when writable, else XTest when the display is reachable, else uinput.
KeyboardBackend chooseKeyboardBackend(KeyboardSetting setting, const SessionFacts& facts);

}  // namespace lecternix
