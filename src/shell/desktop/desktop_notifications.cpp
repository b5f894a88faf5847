#include "shell/desktop/desktop_notifications.h"

#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace lecternix {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// The service's default display time.
constexpr qint32 kDefaultTimeout = -1;
constexpr uchar kNormalUrgency = 1;

}  // namespace

DesktopNotifications::DesktopNotifications(QString application, QString desktopEntry)
    : application_(std::move(application)), desktopEntry_(std::move(desktopEntry)) {}

void DesktopNotifications::show(const std::string& summary, const std::string& body) const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    const QVariantMap hints{{"desktop-entry", desktopEntry_},
                            {"urgency", QVariant::fromValue(kNormalUrgency)}};
    notify << application_ << uint{0} << QString() << QString::fromStdString(summary)
           << QString::fromStdString(body) << QStringList() << hints << kDefaultTimeout;
    // send() queues the call and returns: no reply is awaited, so none can hold the caller up.
    bus.send(notify);
}

}  // namespace lecternix
