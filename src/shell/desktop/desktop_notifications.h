#pragma once

#include <string>

#include <QString>

namespace lecternix {

// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications on the session bus). A notification covers no window and takes
// no focus. Each is sent without waiting for an answer: a service that is missing, slow or hangs
// holds nothing up, and whatever it answers is dropped. Main thread; needs a QCoreApplication.
class DesktopNotifications {
public:
    // `application`: the sender's name the desktop shows; `desktopEntry`: the name of its
    // .desktop file, whose icon the desktop shows.
    DesktopNotifications(QString application, QString desktopEntry);

    // Sends one notification of `summary` and `body` (plain text). Nothing when there is no
    // session bus.
    void show(const std::string& summary, const std::string& body) const;

private:
    QString application_;
    QString desktopEntry_;
};

}  // namespace lecternix
