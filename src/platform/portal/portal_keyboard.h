#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>

#include "platform/keyboard.h"

namespace lecternix {

class PortalSession;

// What the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop) says of itself.
struct RemoteDesktopPortalInfo {
    unsigned version = 0;               // 1 on xdg-desktop-portal 1.16; 2 adds restore tokens
    unsigned availableDeviceTypes = 0;  // bit 1: keyboard, 2: pointer, 4: touchscreen
    bool offersKeyboard() const { return (availableDeviceTypes & 1U) != 0; }
    bool offersPointer() const { return (availableDeviceTypes & 2U) != 0; }
};

// Asks the portal on `bus` for its version and device types, waiting at most `timeout` for each
// answer (the first question may start the portal's service). Main thread. None when the portal
// does not answer or has no RemoteDesktop interface.
std::optional<RemoteDesktopPortalInfo> probeRemoteDesktopPortal(const QDBusConnection& bus,
                                                                std::chrono::milliseconds timeout);

// Key presses through one RemoteDesktop portal session (GNOME, KDE Plasma): CreateSession,
// SelectDevices for the keyboard and, where the portal offers it, the pointer, Start (where the
// desktop asks the user), then one NotifyKeyboardKeysym down and up per press and
// NotifyPointerMotion for pointer motion. The desktop maps keysyms through the user's own
// layout. A restore token kept from a session that had no pointer while the portal now offers
// one is left unused once, so that the desktop asks again, with the pointer; the notice handler
// says why its dialog comes. One session at a time for the whole run; the session belongs to
// `bus`'s connection and ends with it. Trusted means: the session has started with the keyboard and
// not been closed.
//
// Threads: constructed, used and destroyed on the main thread, whose Qt event loop delivers the
// portal's answers; isTrusted may be called from any thread.
class PortalKeyboard final : public KeyboardService {
public:
    // Why a session could not be had, as the portal answered it.
    enum class Failure {
        Refused,  // the user said no (response 1), or took the keyboard out of the session
        Error,    // response 2, a D-Bus error, or no portal at all
        Lost,     // the portal's service went away under the session; a new one is asked for
                  // at once and again whenever a portal owns its name anew
    };
    using FailureHandler = std::function<void(Failure, const std::string& reason)>;

    // Requests the session at once, so that the desktop's consent dialog comes while the user
    // sets up. `restoreTokenPath` is where a portal of version 2 or more keeps the token that
    // lets the next run skip the dialog ("" keeps none). `onFailure` runs on the main thread
    // after each failed request; it may be empty.
    PortalKeyboard(QDBusConnection bus, std::string restoreTokenPath, FailureHandler onFailure);
    // Closes the session (Session.Close), waiting at most a second for the portal.
    ~PortalKeyboard() override;

    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // Any thread.
    bool isTrusted() override;

    // Main thread. Requests a new session when none is active or being requested; otherwise
    // does nothing, so the desktop never shows two dialogs.
    void requestPermission() override;
    // Nothing: the session's state comes with the portal's own signals, and a new request would
    // put the consent dialog over whatever has the screen.
    void recheckPermission() override {}

    // Main thread. Key down then key up of the key's keysym; CannotPress without a session. The
    // events go out in order, each once the portal has taken the one before, without blocking
    // the caller; an event the portal rejects ends the session.
    PressOutcome pressKey(Key key) override;

    // Main thread. Relative motion, sent without blocking the caller; motion arriving while the
    // portal has not yet taken the last one is summed into the next call. CannotPress without a
    // session, or where the desktop granted no pointer.
    PressOutcome movePointer(int dx, int dy) override;
    // Any thread. The session is active and the desktop granted the pointer.
    bool canMovePointer() override;

    void setNoticeHandler(std::function<void(const std::string&)> handler) override;

    std::string limitation() const override;

private:
    std::unique_ptr<PortalSession> session_;
};

}  // namespace lecternix
