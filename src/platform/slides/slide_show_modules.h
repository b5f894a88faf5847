#pragma once

// The slide show bindings as modules (cmake/receiver_modules.cmake): they speak D-Bus through
// Qt D-Bus, or UNO through LibreOffice's runtime, which the headless program does not link. Each
// module defines its function below; the factory finds it by name. Both include this header, so
// they cannot disagree on it.

#include <functional>

#include "platform/slides/slide_show.h"

namespace lecternix {

inline constexpr const char* kPdfpcSlideShowModule = "lecternix-slides-pdfpc.so";
inline constexpr const char* kOkularSlideShowModule = "lecternix-slides-okular.so";
inline constexpr const char* kImpressSlideShowModule = "lecternix-slides-impress.so";

// The pipe an office accepts UNO connections on for the Impress binding: the presenter starts
// it with --accept="pipe,name=lecternix;urp;".
inline constexpr const char* kImpressPipeName = "lecternix";

}  // namespace lecternix

// A binding on the session bus, owned by the caller; `changed` as SlideShow says. Main thread,
// with a Qt event loop running (Qt D-Bus delivers its answers there).
extern "C" lecternix::SlideShow* lecternixMakePdfpcSlideShow(const std::function<void()>& changed);
extern "C" lecternix::SlideShow* lecternixMakeOkularSlideShow(const std::function<void()>& changed);
// The binding of the office accepting on kImpressPipeName, owned by the caller; main thread with
// a Qt event loop running (its answers come there).
extern "C" lecternix::SlideShow* lecternixMakeImpressSlideShow(
    const std::function<void()>& changed);
