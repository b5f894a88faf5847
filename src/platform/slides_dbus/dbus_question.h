#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include "platform/slides/slide_show.h"

namespace lecternix {

// Sends `question` on `bus` without waiting. `answered` runs later on the main thread with the
// reply, or with an error message when none came within `timeout` or the program left
// meanwhile; never once `context` is destroyed.
void askWithoutWaiting(QDBusConnection& bus, const QDBusMessage& question,
                       std::chrono::milliseconds timeout, QObject* context,
                       std::function<void(const QDBusMessage&)> answered);

// The bus's question for the process that owns `name` (GetConnectionUnixProcessID), and the
// PID its reply gives (none for an error).
QDBusMessage ownerProcessQuestion(const QString& name);
std::optional<std::int64_t> ownerProcessOf(const QDBusMessage& reply);

// The first argument of `reply` as an integer 0..2^31-1 where it is one (a D-Bus integer, or
// one wrapped in a variant as a property's value); none for an error or another type.
std::optional<int> integerOf(const QDBusMessage& reply);

// The property `name` in the reply to Properties.GetAll as an integer above 0; none for an
// error, a missing property or another type.
std::optional<int> positiveProperty(const QDBusMessage& reply, const QString& name);

}  // namespace lecternix
