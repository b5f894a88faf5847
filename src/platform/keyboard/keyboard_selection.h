#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// Which keyboard backend the user asked for (`--keyboard`, `LECTERNIX_KEYBOARD`); default Auto.
enum class KeyboardSetting { Auto, XTest, UInput, VirtualKeyboard };

// "auto", "xtest", "uinput" or "virtual-keyboard", exactly; none for anything else.
std::optional<KeyboardSetting> parseKeyboardSetting(std::string_view text);

// The start-up error for a value `parseKeyboardSetting` refused. `origin` names where it came
// from ("--keyboard" or "LECTERNIX_KEYBOARD"); the text lists the values the setting takes.
std::string keyboardSettingError(std::string_view origin, std::string_view value);

enum class SessionKind { X11, Wayland, Other };

// `xdgSessionType` decides when it is "x11" or "wayland". Otherwise (unset, "tty" as under
// startx, ...) the display variables do: X11 with DISPLAY and no WAYLAND_DISPLAY, Wayland with
// WAYLAND_DISPLAY, else Other (a console).
SessionKind sessionKindOf(std::string_view xdgSessionType, bool hasDisplay, bool hasWaylandDisplay);

enum class KeyboardBackend { XTest, UInput, VirtualKeyboard };

// The backend for `setting` in `session`. An explicit setting is taken as it is. Auto takes
// XTest in an X11 session whose display is reachable and has XTEST, else uinput when
// `uinputWritable`, else XTest; elsewhere uinput when `uinputWritable`, else XTest when the
// display is reachable (X11 applications only under Wayland), else uinput. `displayReachable`
// is called at most once and only when the answer depends on it, since opening a display can
// start Xwayland.
KeyboardBackend chooseKeyboardBackend(KeyboardSetting setting, SessionKind session,
                                      bool uinputWritable,
                                      const std::function<bool()>& displayReachable);

}  // namespace lecternix
