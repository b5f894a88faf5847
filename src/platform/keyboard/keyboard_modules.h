#pragma once

// The keyboard backends as modules (cmake/receiver_modules.cmake): the factory loads a backend's
// module only when it picks that backend, so a receiver maps X11, libevdev, Wayland or D-Bus
// only for the backend it uses. Each module defines its functions below; the factory finds them
// by name. Both include this header, so a module whose function differs from it does not build.
// Every function is called on the main thread; a backend it returns is owned by the caller.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/keyboard.h"
#include "platform/main_thread.h"

namespace lecternix {

inline constexpr const char* kXTestKeyboardModule = "lecternix-keyboard-xtest.so";
inline constexpr const char* kUInputKeyboardModule = "lecternix-keyboard-uinput.so";
inline constexpr const char* kVirtualKeyboardModule = "lecternix-keyboard-wlr.so";
inline constexpr const char* kPortalKeyboardModule = "lecternix-keyboard-portal.so";

// Why the portal backend has no session, with the portal's reason: as PortalKeyboard::Failure.
enum class PortalFailure { Refused, Error, Lost };
using PortalFailureHandler = std::function<void(PortalFailure, const std::string& reason)>;

}  // namespace lecternix

extern "C" {

// XTest on $DISPLAY (its connection watched on `loop` when given); `limitation` is what its
// limitation() says; `namesFocusedWindow` and `movesPointer` as XTestKeyboard takes them.
lecternix::KeyboardService* lecternixMakeXTestKeyboard(const std::string& limitation,
                                                       bool namesFocusedWindow,
                                                       std::optional<lecternix::MainLoop> loop,
                                                       bool movesPointer);

// uinput on the device node at `devicePath`.
lecternix::KeyboardService* lecternixMakeUInputKeyboard(const std::string& devicePath);

// The wlroots virtual keyboard on $WAYLAND_DISPLAY (its connection watched on `loop` when
// given), and whether that compositor lists the protocol at all.
lecternix::KeyboardService* lecternixMakeVirtualKeyboard(std::optional<lecternix::MainLoop> loop);
bool lecternixCompositorListsVirtualKeyboard();

// The RemoteDesktop portal on the session bus: whether it offers a keyboard, waiting at most
// `timeout` for each answer, and a backend that requests its session at once.
bool lecternixPortalOffersKeyboard(std::chrono::milliseconds timeout);
lecternix::KeyboardService* lecternixMakePortalKeyboard(
    const std::string& restoreTokenPath, const lecternix::PortalFailureHandler& onFailure);
}
