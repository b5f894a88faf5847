#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include "platform/slides/slide_show.h"

namespace lecternix {

// Okular over D-Bus: each instance owns `org.kde.okular-PID` and answers at `/okular`
// `currentPage()` (1-based) and `pages()`. It signals nothing and has no notes, so every
// instance is asked at each refresh and every `interval`, one question pair at a time; an
// instance that does not answer in time has no slide until it answers again. Instances are
// found from the bus's names at the start and its NameOwnerChanged signals after.
class OkularSlideShow final : public QObject, public SlideShow {
    Q_OBJECT

public:
    OkularSlideShow(QDBusConnection bus, std::function<void()> changed,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds interval);
    ~OkularSlideShow() override;
    OkularSlideShow(const OkularSlideShow&) = delete;
    OkularSlideShow& operator=(const OkularSlideShow&) = delete;

    std::optional<Slide> slideOf(std::int64_t pid) const override;
    bool running() const override;
    void refresh() override;

private slots:
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    struct Instance {
        std::uint64_t id = 0;  // a new owner of the name is a new instance
        std::optional<std::int64_t> pid;
        std::optional<int> page;
        std::optional<int> pages;
        int questionsOut = 0;
    };
    void found(const QString& name);
    void ask(const QString& name);
    void tell();

    QDBusConnection bus_;
    std::function<void()> changed_;
    std::chrono::milliseconds timeout_;
    QTimer poll_;
    std::uint64_t nextId_ = 1;
    std::map<QString, Instance> instances_;  // by bus name
};

}  // namespace lecternix
