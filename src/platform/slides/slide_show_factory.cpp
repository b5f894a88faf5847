#include "platform/slides/slide_show_factory.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "platform/focus/focus_module.h"
#include "platform/focus/focused_process_module.h"
#include "platform/focus/sway_focused_window.h"
#include "platform/module/module_loader.h"
#include "platform/slides/slide_show_modules.h"

namespace lecternix {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::unique_ptr<FocusedProcess> createFocusedProcess(const std::filesystem::path& modules) {
    // As the focused window's title (focused_window_factory.cpp): sway first, which also runs
    // the X11 programs on its Xwayland, whose $DISPLAY would name only the X11 windows.
    if (const std::string_view sway = environment("SWAYSOCK"); !sway.empty()) {
        return std::make_unique<SwayFocusedProcess>(std::string(sway));
    }
    if (environment("DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland") {
        return nullptr;
    }
    auto* make = moduleFunction<decltype(lecternixMakeX11FocusedProcess)>(
        loadModuleSymbol(modules, kX11FocusModule, "lecternixMakeX11FocusedProcess"));
    return make != nullptr ? std::unique_ptr<FocusedProcess>(make()) : nullptr;
}

}  // namespace

std::unique_ptr<FocusedSlideShow> createFocusedSlideShow(const std::filesystem::path& modules,
                                                         std::function<void()> changed) {
    std::unique_ptr<FocusedProcess> focus = createFocusedProcess(modules);
    if (!focus) return nullptr;
    auto shows = std::make_unique<FocusedSlideShow>(std::move(focus), std::move(changed));
    FocusedSlideShow* owner = shows.get();
    const std::function<void()> update = [owner] { owner->update(); };
    if (auto* make = moduleFunction<decltype(lecternixMakePdfpcSlideShow)>(
            loadModuleSymbol(modules, kPdfpcSlideShowModule, "lecternixMakePdfpcSlideShow"))) {
        shows->add(std::unique_ptr<SlideShow>(make(update)));
    }
    if (auto* make = moduleFunction<decltype(lecternixMakeOkularSlideShow)>(
            loadModuleSymbol(modules, kOkularSlideShowModule, "lecternixMakeOkularSlideShow"))) {
        shows->add(std::unique_ptr<SlideShow>(make(update)));
    }
    return shows;
}

}  // namespace lecternix
