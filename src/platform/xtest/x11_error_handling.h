#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace lecternix {

// Makes `display` append the serial number of every request the server refuses to `*serials`
// (oldest first; the caller clears it) instead of handing the error to Xlib's process-wide error
// handler, whose default prints and ends the process. Every other display connection (Qt's among
// them) keeps whatever handler the process has. `serials` must outlive the display. False when
// Xlib could not take the per-connection hook (out of memory).
bool recordRefusedRequests(Display* display, std::vector<unsigned long>* serials);

// Xlib calls one process-wide I/O error handler when a connection breaks, before that
// connection's own exit handler, and the default handler (like Qt's) ends the process. For the
// life of this scope the process-wide handler returns instead, so that the exit handler of the
// backend's connection decides; the previous handler is put back when the scope ends, so other
// connections keep theirs the rest of the time. Around calls on the backend's connection only,
// with the backend's lock held, so that two such scopes never overlap.
class IoErrorsLeftToExitHandler {
public:
    IoErrorsLeftToExitHandler();
    ~IoErrorsLeftToExitHandler();

    IoErrorsLeftToExitHandler(const IoErrorsLeftToExitHandler&) = delete;
    IoErrorsLeftToExitHandler& operator=(const IoErrorsLeftToExitHandler&) = delete;

private:
    XIOErrorHandler previous_;
};

}  // namespace lecternix
