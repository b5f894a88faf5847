// The RemoteDesktop portal backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/portal/portal_keyboard.h"

namespace {

// Error leaves the switch for the shared return, so a value outside the enum would also come out
// as Error.
lecternix::PortalFailure asModuleFailure(lecternix::PortalKeyboard::Failure failure) {
    using Failure = lecternix::PortalKeyboard::Failure;
    switch (failure) {
        case Failure::Refused:
            return lecternix::PortalFailure::Refused;
        case Failure::Lost:
            return lecternix::PortalFailure::Lost;
        case Failure::Error:
            break;
    }
    return lecternix::PortalFailure::Error;
}

}  // namespace

// The probe asks two questions in turn, so this can block for twice `timeout`. Device types 7 give
// true (bit 1 is set), 6 gives false, as does no answer.
extern "C" bool lecternixPortalOffersKeyboard(std::chrono::milliseconds timeout) {
    const auto info = lecternix::probeRemoteDesktopPortal(QDBusConnection::sessionBus(), timeout);
    return info && info->offersKeyboard();
}

// The caller owns the returned object. The handler is copied into the lambda, so the reference
// need not outlive this call.
extern "C" lecternix::KeyboardService* lecternixMakePortalKeyboard(
    const std::string& restoreTokenPath, const lecternix::PortalFailureHandler& onFailure) {
    return new lecternix::PortalKeyboard(
        QDBusConnection::sessionBus(), restoreTokenPath,
        [onFailure](lecternix::PortalKeyboard::Failure failure, const std::string& reason) {
            if (onFailure) onFailure(asModuleFailure(failure), reason);
        });
}
