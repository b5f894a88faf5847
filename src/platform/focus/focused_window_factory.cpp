#include "platform/focus/focused_window_factory.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/focus/focus_module.h"
#include "platform/focus/sway_focused_window.h"
#include "platform/module/module_loader.h"

namespace lecternix {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<FocusedWindow> createFocusedWindow(const std::filesystem::path& modules) {
    if (const std::string_view sway = environment("SWAYSOCK"); !sway.empty()) {
        return std::make_unique<SwayFocusedWindow>(std::string(sway));
    }
#if LECTERNIX_HAVE_X11_FOCUS
    if (!environment("DISPLAY").empty() && environment("XDG_SESSION_TYPE") != "wayland") {
        const ModuleSymbol found =
            loadModuleSymbol(modules, kX11FocusModule, "lecternixMakeX11FocusedWindow");
        auto* make = moduleFunction<decltype(lecternixMakeX11FocusedWindow)>(found);
        return make != nullptr ? std::unique_ptr<FocusedWindow>(make()) : nullptr;
    }
#else
    (void)modules;
#endif
    return nullptr;
}

}  // namespace lecternix
