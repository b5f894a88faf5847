// The RemoteDesktop portal backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/portal/portal_keyboard.h"

extern "C" bool lecternixPortalOffersKeyboard(std::chrono::milliseconds timeout) {
    const auto info = lecternix::probeRemoteDesktopPortal(QDBusConnection::sessionBus(), timeout);
    return info && info->offersKeyboard();
}

extern "C" lecternix::KeyboardService* lecternixMakePortalKeyboard(
    const std::string& restoreTokenPath, const lecternix::PortalFailureHandler& onFailure) {
    using Failure = lecternix::PortalKeyboard::Failure;
    return new lecternix::PortalKeyboard(QDBusConnection::sessionBus(), restoreTokenPath,
                                         [onFailure](Failure failure, const std::string& reason) {
                                             if (onFailure)
                                                 onFailure(failure == Failure::Refused, reason);
                                         });
}
