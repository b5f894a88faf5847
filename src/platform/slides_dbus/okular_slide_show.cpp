#include "platform/slides_dbus/okular_slide_show.h"

#include <algorithm>
#include <utility>

#include <QDBusMessage>
#include <QStringList>

#include "platform/slides_dbus/dbus_question.h"

namespace lecternix {

namespace {

const QString kNamePrefix = QStringLiteral("org.kde.okular-");
const QString kPath = QStringLiteral("/okular");
const QString kInterface = QStringLiteral("org.kde.okular");
const QString kBus = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

}  // namespace

OkularSlideShow::OkularSlideShow(QDBusConnection bus, std::function<void()> changed,
                                 std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds interval)
    : bus_(std::move(bus)), changed_(std::move(changed)), timeout_(timeout) {
    bus_.connect(kBus, kBusPath, kBus, QStringLiteral("NameOwnerChanged"), this,
                 SLOT(onNameOwnerChanged(QString, QString, QString)));
    askWithoutWaiting(
        bus_, QDBusMessage::createMethodCall(kBus, kBusPath, kBus, QStringLiteral("ListNames")),
        timeout_, this, [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage) return;
            const QStringList names = reply.arguments().value(0).toStringList();
            for (const QString& name : names) {
                if (name.startsWith(kNamePrefix) && !instances_.contains(name)) {
                    found(name);
                }
            }
        });
    poll_.setInterval(static_cast<int>(interval.count()));
    connect(&poll_, &QTimer::timeout, this, &OkularSlideShow::refresh);
    poll_.start();
}

OkularSlideShow::~OkularSlideShow() {
    bus_.disconnect(kBus, kBusPath, kBus, QStringLiteral("NameOwnerChanged"), this,
                    SLOT(onNameOwnerChanged(QString, QString, QString)));
}

std::optional<Slide> OkularSlideShow::slideOf(std::int64_t pid) const {
    for (const auto& [name, instance] : instances_) {
        if (instance.pid != pid) continue;
        if (!instance.page || !instance.pages || *instance.page < 1 ||
            *instance.page > *instance.pages) {
            return std::nullopt;
        }
        return Slide{*instance.page, *instance.pages, std::nullopt};
    }
    return std::nullopt;
}

bool OkularSlideShow::running() const {
    return std::any_of(instances_.begin(), instances_.end(),
                       [](const auto& entry) { return entry.second.pid.has_value(); });
}

void OkularSlideShow::refresh() {
    for (const auto& [name, instance] : instances_) {
        if (instance.pid && instance.questionsOut == 0) ask(name);
    }
}

void OkularSlideShow::onNameOwnerChanged(const QString& name, const QString& /*oldOwner*/,
                                         const QString& newOwner) {
    if (!name.startsWith(kNamePrefix)) return;
    const bool had = instances_.erase(name) > 0;
    if (!newOwner.isEmpty()) {
        found(name);
    } else if (had) {
        tell();
    }
}

void OkularSlideShow::found(const QString& name) {
    const std::uint64_t id = nextId_++;
    instances_[name] = Instance{id, std::nullopt, std::nullopt, std::nullopt, 0};
    askWithoutWaiting(bus_, ownerProcessQuestion(name), timeout_, this,
                      [this, name, id](const QDBusMessage& reply) {
                          const auto instance = instances_.find(name);
                          if (instance == instances_.end() || instance->second.id != id) return;
                          instance->second.pid = ownerProcessOf(reply);
                          if (instance->second.pid) ask(name);
                      });
}

void OkularSlideShow::ask(const QString& name) {
    Instance& asked = instances_.at(name);
    asked.questionsOut = 2;
    const std::uint64_t id = asked.id;
    // Each answer sets its field, or clears it for an error or a time-out; once both are in,
    // the change is told.
    const auto answer = [this, name, id](std::optional<int> Instance::*field) {
        return [this, name, id, field](const QDBusMessage& reply) {
            const auto instance = instances_.find(name);
            if (instance == instances_.end() || instance->second.id != id) return;
            instance->second.*field = integerOf(reply);
            if (--instance->second.questionsOut == 0) tell();
        };
    };
    askWithoutWaiting(
        bus_,
        QDBusMessage::createMethodCall(name, kPath, kInterface, QStringLiteral("currentPage")),
        timeout_, this, answer(&Instance::page));
    askWithoutWaiting(
        bus_, QDBusMessage::createMethodCall(name, kPath, kInterface, QStringLiteral("pages")),
        timeout_, this, answer(&Instance::pages));
}

void OkularSlideShow::tell() {
    if (changed_) changed_();
}

}  // namespace lecternix
