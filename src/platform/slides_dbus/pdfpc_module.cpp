// The pdfpc binding's module entry (platform/slides/slide_show_modules.h).
#include "platform/slides/slide_show_modules.h"
#include "platform/slides_dbus/dbus_question.h"
#include "platform/slides_dbus/pdfpc_slide_show.h"

extern "C" lecternix::SlideShow* lecternixMakePdfpcSlideShow(const std::function<void()>& changed) {
    return new lecternix::PdfpcSlideShow(QDBusConnection::sessionBus(), changed,
                                         lecternix::kSlideShowQuestionTimeout);
}
