// The Okular binding's module entry (platform/slides/slide_show_modules.h).
#include "platform/slides/slide_show_modules.h"
#include "platform/slides_dbus/dbus_question.h"
#include "platform/slides_dbus/okular_slide_show.h"

namespace {

// Okular tells no change, so a slide changed on the computer shows within this.
constexpr std::chrono::milliseconds kOkularAskInterval{1000};

}  // namespace

extern "C" lecternix::SlideShow* lecternixMakeOkularSlideShow(
    const std::function<void()>& changed) {
    return new lecternix::OkularSlideShow(QDBusConnection::sessionBus(), changed,
                                          lecternix::kSlideShowQuestionTimeout, kOkularAskInterval);
}
