#include "platform/focus/focused_window_factory.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/focus/sway_focused_window.h"
#if LECTERNIX_HAVE_X11_FOCUS
#include "platform/focus/x11_focused_window.h"
#endif

namespace lecternix {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<FocusedWindow> createFocusedWindow() {
    if (const std::string_view sway = environment("SWAYSOCK"); !sway.empty()) {
        return std::make_unique<SwayFocusedWindow>(std::string(sway));
    }
#if LECTERNIX_HAVE_X11_FOCUS
    if (!environment("DISPLAY").empty() && environment("XDG_SESSION_TYPE") != "wayland") {
        return std::make_unique<X11FocusedWindow>();
    }
#endif
    return nullptr;
}

}  // namespace lecternix
