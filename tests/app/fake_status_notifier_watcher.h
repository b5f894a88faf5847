#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

namespace lecternix::test {

// The tray host's side of the StatusNotifierItem protocol, as much as a tray client needs: it
// says a host is there and records every item that registers. Export it on the session bus as
// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)

public:
    bool isStatusNotifierHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredStatusNotifierItems() const { return items_; }

    // The bus name of every item registered so far, in order.
    const QStringList& items() const { return items_; }

public slots:
    // Items pass their bus name, or an object path on their own connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
        const QString service = serviceOrPath.startsWith('/') ? message.service() : serviceOrPath;
        items_.append(service);
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

}  // namespace lecternix::test
