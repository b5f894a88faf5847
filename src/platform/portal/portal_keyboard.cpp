/*
 * Fits the keyboard interface onto one PortalSession, which holds the state and makes the D-Bus
 * calls.
 */
#include "platform/portal/portal_keyboard.h"

#include <utility>

#include "platform/keyboard/key_table.h"
#include "platform/portal/portal_session.h"

namespace lecternix {

PortalKeyboard::PortalKeyboard(QDBusConnection bus, std::string restoreTokenPath,
                               FailureHandler onFailure)
    : session_(std::make_unique<PortalSession>(std::move(bus), std::move(restoreTokenPath),
                                               std::move(onFailure))) {
    // Only starts the exchange: the answers need the event loop, so presses made before it
    // completes return CannotPress.
    session_->begin();
}

// Defined here because the header only forward-declares PortalSession, and unique_ptr needs the
// whole type to delete it.
PortalKeyboard::~PortalKeyboard() = default;

bool PortalKeyboard::isTrusted() { return session_->active(); }

void PortalKeyboard::requestPermission() { session_->begin(); }

PressOutcome PortalKeyboard::pressKey(Key key) {
    // Sent means the session queued the key down and up; a rejection by the portal comes later and
    // does not change this result.
    return session_->press(keyCodes(key).x11Keysym) ? PressOutcome::Sent
                                                    : PressOutcome::CannotPress;
}

PressOutcome PortalKeyboard::movePointer(int dx, int dy) {
    return session_->movePointer(dx, dy) ? PressOutcome::Sent : PressOutcome::CannotPress;
}

bool PortalKeyboard::canMovePointer() { return session_->pointerActive(); }

void PortalKeyboard::setNoticeHandler(std::function<void(const std::string&)> handler) {
    session_->setNoticeHandler(std::move(handler));
}

std::string PortalKeyboard::limitation() const {
    return "Keys reach every application once you allow remote control in the desktop's dialog; "
           "Grant Permission brings the dialog back.";
}

}  // namespace lecternix
