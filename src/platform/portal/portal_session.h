#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "platform/portal/portal_keyboard.h"

namespace lecternix {

// One portal session and the requests that lead to it. A request answers through a Response
// signal on its own request object, whose path the caller knows in advance from its handle
// token: the signal is subscribed before the call, since it may come before the call's reply.
// Main thread only, apart from active().
class PortalSession : public QObject {
    Q_OBJECT

public:
    using Failure = PortalKeyboard::Failure;
    using FailureHandler = PortalKeyboard::FailureHandler;
    using NoticeHandler = std::function<void(const std::string&)>;

    PortalSession(QDBusConnection bus, std::string restoreTokenPath, FailureHandler onFailure);
    // Closes the session on the portal's side, waiting at most a second.
    ~PortalSession() override;

    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Any thread: the session has started with the keyboard and not been closed.
    bool active() const { return active_.load(); }

    // Any thread: the active session has the pointer too.
    bool pointerActive() const { return active_.load() && pointerGranted_.load(); }

    // Main thread. `handler` gets a line for the activity line when the session asks the
    // desktop something the user should know of (why its dialog comes again, a pointer
    // refused).
    void setNoticeHandler(NoticeHandler handler) { onNotice_ = std::move(handler); }

    // Requests a session unless one is active or being requested.
    void begin();

    // Queues key down and key up of `keysym`; false without an active session.
    bool press(std::uint32_t keysym);

    // Queues relative pointer motion; false without an active session that has the pointer.
    // Motion that comes while one NotifyPointerMotion is in flight is summed into the next.
    bool movePointer(int dx, int dy);

private slots:
    void onResponse(uint code, const QVariantMap& results, const QDBusMessage& message);

    void onClosed(const QVariantMap&, const QDBusMessage& message);

    // The portal's bus name changed hands: gone (the service ended or crashed) or back.
    void onPortalOwnerChanged(const QString& service, const QString& oldOwner,
                              const QString& newOwner);

private:
    using Step = std::function<void(const QVariantMap& results)>;
    struct QueuedKey {
        std::uint32_t keysym;
        unsigned state;  // 1 down, 0 up
    };

    void createSession();

    void selectDevices();

    void start();

    // Calls `method` of the RemoteDesktop interface with `arguments` and then `options` (to
    // which the handle token is added); `next` runs when the request succeeds.
    void callRequest(const QString& method, QList<QVariant> arguments, QVariantMap options,
                     Step next);

    void subscribeRequest();

    void unsubscribeRequest();

    // Runs `done` with the reply of `call` on the main thread, unless this session is gone.
    void watch(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> done);

    void fail(Failure failure, const std::string& reason);

    // Forgets the session; closes it on the portal's side when it may still be open there.
    void endSession();

    // One key event in flight at a time: xdg-desktop-portal handles each call on a thread of
    // its own, so calls sent back to back can reach the desktop out of order.
    void sendNextKey();

    // Sends the motion summed so far, unless a motion is in flight or there is none.
    void sendMotion();

    void tell(const std::string& notice) const {
        if (onNotice_) onNotice_(notice);
    }

    QString nextToken() { return tokenPrefix_ + QString::number(++tokenCount_); }

    QDBusConnection bus_;
    std::string restoreTokenPath_;
    FailureHandler onFailure_;
    NoticeHandler onNotice_;
    QString tokenPrefix_;
    unsigned tokenCount_ = 0;
    unsigned version_ = 0;
    unsigned availableDevices_ = 0;  // the portal's AvailableDeviceTypes
    unsigned askedDevices_ = 0;      // what SelectDevices asked for
    QString requestPath_;
    Step pendingStep_;
    QString sessionHandle_;
    std::deque<QueuedKey> queuedKeys_;
    bool keyInFlight_ = false;
    int pendingDx_ = 0;
    int pendingDy_ = 0;
    bool motionInFlight_ = false;
    bool requesting_ = false;
    // The portal went away under a session (or a request): a new one is asked for as soon as a
    // portal owns the name again.
    bool lost_ = false;
    // A portal came back while a request to the one that went was still out: it is asked once
    // that request has ended.
    bool portalBack_ = false;
    std::atomic<bool> active_{false};
    std::atomic<bool> pointerGranted_{false};
    QDBusServiceWatcher portalOwner_;
};

}  // namespace lecternix
