#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

#include "platform/slides/slide_show.h"

namespace lecternix {

// pdfpc over D-Bus: the name `io.github.pdfpc` (fixed, so one instance on a bus) at
// `/io/github/pdfpc`. pdfpc 4.6 has no property for the current slide; it signals numbers
// 0-based, `SlideChange` for the slide (which 4.6 leaves unsent) and `OverlayChange` for the
// page. So the slide is the one last signalled by `SlideChange` where it came, else the page
// last signalled where every slide is one page (`NumberOfOverlays` equals `NumberOfSlides`),
// else none; none too until the first signal: never guessed from the program's start. The
// counts and the notes (`GetNotes()`) are asked again after each signal and each refresh.
// When the name's owner goes or changes, what it told is forgotten.
class PdfpcSlideShow final : public QObject, public SlideShow {
    Q_OBJECT

public:
    PdfpcSlideShow(QDBusConnection bus, std::function<void()> changed,
                   std::chrono::milliseconds timeout);
    ~PdfpcSlideShow() override;
    PdfpcSlideShow(const PdfpcSlideShow&) = delete;
    PdfpcSlideShow& operator=(const PdfpcSlideShow&) = delete;

    std::optional<Slide> slideOf(std::int64_t pid) const override;
    bool running() const override;
    void refresh() override;

private slots:
    void onSlideChange(int number);
    void onOverlayChange(int number);

private:
    void ownerChanged(const QString& newOwner);
    // The counts and the notes, unless a question for them is out; then once more after it.
    void askCountAndNotes();
    void tell();

    QDBusConnection bus_;
    std::function<void()> changed_;
    std::chrono::milliseconds timeout_;
    QDBusServiceWatcher watcher_;
    // Bumped whenever the name's owner changes: answers meant for an earlier owner are dropped.
    std::uint64_t owner_ = 0;
    std::optional<std::int64_t> pid_;
    std::optional<int> slide_;  // 1-based, as `SlideChange` last signalled
    std::optional<int> page_;   // 1-based, as `OverlayChange` last signalled
    std::optional<int> count_;  // NumberOfSlides
    std::optional<int> pages_;  // NumberOfOverlays
    std::optional<std::string> notes_;
    int questionsOut_ = 0;
    bool askAgain_ = false;
};

}  // namespace lecternix
