#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/keyboard.h"
#include "platform/keyboard/keyboard_selection.h"
#include "platform/main_thread.h"

namespace lecternix {

// Main thread, at start-up. Reads the session facts (XDG_SESSION_TYPE, DISPLAY,
// WAYLAND_DISPLAY, whether /dev/uinput is writable, whether the display has XTEST) and builds
// the backend chooseKeyboardBackend picks, loading its module from `modules` (the program's
// receiverModuleFolder(), platform/module/module_loader.h). Never null: a backend that cannot press
// reports isTrusted() false, and requestPermission() retries it. With `loop` the wlroots virtual
// keyboard watches its compositor connection and makes it again by itself.
std::unique_ptr<KeyboardService> createKeyboardService(KeyboardSetting setting,
                                                       const std::filesystem::path& modules,
                                                       std::optional<MainLoop> loop = std::nullopt);

// Absolute path of the keyboard-access help page: the installed copy next to the program's
// prefix, else the one of the configured install prefix, else the source tree's.
std::string keyboardHelpPagePath();

}  // namespace lecternix
