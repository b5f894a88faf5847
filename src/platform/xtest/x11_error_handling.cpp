#include "platform/xtest/x11_error_handling.h"

#include <X11/Xlibint.h>

#include <cstdlib>

namespace lecternix {
namespace {

// Marks the extension record that carries the error count, and keeps Xlib from freeing the
// count (which the caller owns) when the display closes; Xlib frees the record itself.
int keepCount(XExtData*) { return 0; }

unsigned long* errorCountOf(Display* display) {
    XEDataObject object{};
    object.display = display;
    for (XExtData* data = *XEHeadOfExtensionList(object); data != nullptr; data = data->next) {
        if (data->free_private == keepCount) {
            return reinterpret_cast<unsigned long*>(data->private_data);
        }
    }
    return nullptr;
}

// Xlib asks this, per error code, whether an error of this display is to be reported; False
// means it was dealt with, so the process-wide handler never sees it.
Bool countInsteadOfReporting(Display* display, XErrorEvent*, xError*) {
    if (unsigned long* count = errorCountOf(display)) ++*count;
    return False;
}

int continueAfterIoError(Display*) { return 0; }

}  // namespace

bool countProtocolErrors(Display* display, unsigned long* count) {
    XExtCodes* codes = XAddExtension(display);
    // Xlib releases the record with free() when the display closes.
    auto* record = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));
    if (codes == nullptr || record == nullptr) {
        std::free(record);
        return false;
    }
    record->number = codes->extension;
    record->free_private = keepCount;
    record->private_data = reinterpret_cast<XPointer>(count);
    XEDataObject object{};
    object.display = display;
    XAddToExtensionList(XEHeadOfExtensionList(object), record);
    // Error codes are one byte; 0 is not an error.
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, countInsteadOfReporting);
    return true;
}

IoErrorsLeftToExitHandler::IoErrorsLeftToExitHandler()
    : previous_(XSetIOErrorHandler(continueAfterIoError)) {}

IoErrorsLeftToExitHandler::~IoErrorsLeftToExitHandler() { XSetIOErrorHandler(previous_); }

}  // namespace lecternix
