#pragma once

// The windowed receiver as a module (cmake/receiver_modules.cmake): pairing window, menus and
// tray, with Qt Widgets and a platform plugin, loaded only by a run without --headless. The
// module defines the function below; the program finds it by name. Both include this header, so
// they cannot disagree on it.

#include <string>
#include <vector>

#include "shell/command_line/command_line.h"
#include "shell/logic/receiver_settings.h"

namespace lecternix {

inline constexpr const char* kWindowModule = "lecternix-receiver-window.so";

}  // namespace lecternix

// Main thread, once: runs the windowed receiver with `options` and the settings file `settings`
// until it quits, and returns the process's exit status. `argc` and `argv` are the program's,
// for the application object. `settingsWarnings`: what reading `settings` found wrong, for the
// activity line at start.
extern "C" int lecternixRunWindowed(int& argc, char** argv,
                                    const lecternix::CommandLineOptions& options,
                                    const lecternix::SettingsFile& settings,
                                    const std::vector<std::string>& settingsWarnings);
