#include "platform/slides/slide_show_factory.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/focus/focus_module.h"
#include "platform/focus/focused_process_module.h"
#include "platform/module/module_loader.h"
#include "platform/slides/slide_show_modules.h"

namespace lecternix {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::unique_ptr<FocusedProcess> createFocusedProcess() {
    if (environment("DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland") {
        return nullptr;
    }
    auto* make = moduleFunction(loadModuleSymbol(kX11FocusModule, "lecternixMakeX11FocusedProcess"),
                                &lecternixMakeX11FocusedProcess);
    return make != nullptr ? std::unique_ptr<FocusedProcess>(make()) : nullptr;
}

}  // namespace

std::unique_ptr<FocusedSlideShow> createFocusedSlideShow(std::function<void()> changed) {
    std::unique_ptr<FocusedProcess> focus = createFocusedProcess();
    if (!focus) return nullptr;
    auto shows = std::make_unique<FocusedSlideShow>(std::move(focus), std::move(changed));
    FocusedSlideShow* owner = shows.get();
    const std::function<void()> update = [owner] { owner->update(); };
    if (auto* make =
            moduleFunction(loadModuleSymbol(kPdfpcSlideShowModule, "lecternixMakePdfpcSlideShow"),
                           &lecternixMakePdfpcSlideShow)) {
        shows->add(std::unique_ptr<SlideShow>(make(update)));
    }
    if (auto* make =
            moduleFunction(loadModuleSymbol(kOkularSlideShowModule, "lecternixMakeOkularSlideShow"),
                           &lecternixMakeOkularSlideShow)) {
        shows->add(std::unique_ptr<SlideShow>(make(update)));
    }
    return shows;
}

}  // namespace lecternix
