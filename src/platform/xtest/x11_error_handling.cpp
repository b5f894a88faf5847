#include "platform/xtest/x11_error_handling.h"

#include <X11/Xlibint.h>

#include <cstdlib>

namespace lecternix {
namespace {

// Marks the extension record that carries the list of refused serials, and keeps Xlib from
// freeing the list (which the caller owns) when the display closes; Xlib frees the record itself.
int keepSerials(XExtData*) { return 0; }

std::vector<unsigned long>* refusedSerialsOf(Display* display) {
    XEDataObject object{};
    object.display = display;
    for (XExtData* data = *XEHeadOfExtensionList(object); data != nullptr; data = data->next) {
        if (data->free_private == keepSerials) {
            return reinterpret_cast<std::vector<unsigned long>*>(data->private_data);
        }
    }
    return nullptr;
}

// Xlib asks this, per error code, whether an error of this display is to be reported; False
// means it was dealt with, so the process-wide handler never sees it. Xlib has filled in the
// event's full serial number by now.
Bool recordInsteadOfReporting(Display* display, XErrorEvent* event, xError*) {
    if (std::vector<unsigned long>* serials = refusedSerialsOf(display)) {
        serials->push_back(event->serial);
    }
    return False;
}

int continueAfterIoError(Display*) { return 0; }

}  // namespace

bool recordRefusedRequests(Display* display, std::vector<unsigned long>* serials) {
    XExtCodes* codes = XAddExtension(display);
    // Xlib releases the record with free() when the display closes.
    auto* record = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));
    if (codes == nullptr || record == nullptr) {
        std::free(record);
        return false;
    }
    record->number = codes->extension;
    record->free_private = keepSerials;
    record->private_data = reinterpret_cast<XPointer>(serials);
    XEDataObject object{};
    object.display = display;
    XAddToExtensionList(XEHeadOfExtensionList(object), record);
    // Error codes are one byte; 0 is not an error.
    for (int code = 1; code < 256; ++code)
        XESetWireToError(display, code, recordInsteadOfReporting);
    return true;
}

IoErrorsLeftToExitHandler::IoErrorsLeftToExitHandler()
    : previous_(XSetIOErrorHandler(continueAfterIoError)) {}

IoErrorsLeftToExitHandler::~IoErrorsLeftToExitHandler() { XSetIOErrorHandler(previous_); }

}  // namespace lecternix
