#pragma once

// The slide show bindings as modules (cmake/receiver_modules.cmake): they speak D-Bus through
// Qt D-Bus, which the headless program does not link. Each module defines its function below;
// the factory finds it by name. Both include this header, so they cannot disagree on it.

#include <functional>

#include "platform/slides/slide_show.h"

namespace lecternix {

inline constexpr const char* kPdfpcSlideShowModule = "lecternix-slides-pdfpc.so";
inline constexpr const char* kOkularSlideShowModule = "lecternix-slides-okular.so";

}  // namespace lecternix

// A binding on the session bus, owned by the caller; `changed` as SlideShow says. Main thread,
// with a Qt event loop running (Qt D-Bus delivers its answers there).
extern "C" lecternix::SlideShow* lecternixMakePdfpcSlideShow(const std::function<void()>& changed);
extern "C" lecternix::SlideShow* lecternixMakeOkularSlideShow(const std::function<void()>& changed);
