#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace lecternix::test {

// The desktop's notification service (org.freedesktop.Notifications), as much as a client
// needs: it records every notification. Either it answers each at once, or it never answers
// (a service that hangs). Export it on the session bus at /org/freedesktop/Notifications.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        QString application;
        QString summary;
        QString body;
    };

    explicit FakeNotifications(bool answers) : answers_(answers) {}

    const QList<Shown>& shown() const { return shown_; }

public slots:
    uint Notify(const QString& application, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout, const QDBusMessage& message) {
        static_cast<void>(replacesId);
        static_cast<void>(icon);
        static_cast<void>(actions);
        static_cast<void>(hints);
        static_cast<void>(timeout);
        shown_.append({application, summary, body});
        // A hanging service takes the call and never replies.
        if (!answers_) message.setDelayedReply(true);
        return static_cast<uint>(shown_.size());
    }
    QStringList GetCapabilities() { return {"body"}; }

private:
    bool answers_;
    QList<Shown> shown_;
};

}  // namespace lecternix::test
