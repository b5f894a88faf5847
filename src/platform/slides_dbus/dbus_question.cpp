#include "platform/slides_dbus/dbus_question.h"

#include <limits>
#include <utility>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QVariant>

namespace lecternix {

void askWithoutWaiting(QDBusConnection& bus, const QDBusMessage& question,
                       std::chrono::milliseconds timeout, QObject* context,
                       std::function<void(const QDBusMessage&)> answered) {
    const QDBusPendingCall call = bus.asyncCall(question, static_cast<int>(timeout.count()));
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [answered = std::move(answered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         answered(finished->reply());
                     });
}

QDBusMessage ownerProcessQuestion(const QString& name) {
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
    question << name;
    return question;
}

std::optional<std::int64_t> ownerProcessOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong pid = reply.arguments().constFirst().toULongLong(&ok);
    if (!ok || pid == 0) return std::nullopt;
    return static_cast<std::int64_t>(pid);
}

namespace {

std::optional<int> integerIn(QVariant value) {
    if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            break;
        default:
            return std::nullopt;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok || number < 0 || number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(number);
}

}  // namespace

std::optional<int> integerOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return integerIn(reply.arguments().constFirst());
}

std::optional<int> positiveProperty(const QDBusMessage& reply, const QString& name) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    if (!properties.contains(name)) return std::nullopt;
    const std::optional<int> number = integerIn(properties.value(name));
    return number && *number > 0 ? number : std::nullopt;
}

}  // namespace lecternix
