// The Impress binding's module entry (platform/slides/slide_show_modules.h).
#include "platform/slides/slide_show_modules.h"
#include "platform/slides_uno/impress_slide_show.h"

namespace {

// Impress is asked as Okular is: it tells no change, so a slide changed on the computer shows
// within this.
constexpr std::chrono::milliseconds kImpressAskInterval{1000};

}  // namespace

extern "C" lecternix::SlideShow* lecternixMakeImpressSlideShow(
    const std::function<void()>& changed) {
    return new lecternix::ImpressSlideShow(lecternix::kImpressPipeName, changed,
                                           lecternix::kSlideShowQuestionTimeout,
                                           kImpressAskInterval);
}
