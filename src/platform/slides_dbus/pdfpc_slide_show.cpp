#include "platform/slides_dbus/pdfpc_slide_show.h"

#include <utility>

#include <QDBusMessage>

#include "platform/slides/slide_notes.h"
#include "platform/slides_dbus/dbus_question.h"

namespace lecternix {

namespace {

const QString kService = QStringLiteral("io.github.pdfpc");
const QString kPath = QStringLiteral("/io/github/pdfpc");
const QString kInterface = QStringLiteral("io.github.pdfpc");

}  // namespace

PdfpcSlideShow::PdfpcSlideShow(QDBusConnection bus, std::function<void()> changed,
                               std::chrono::milliseconds timeout)
    : bus_(std::move(bus)),
      changed_(std::move(changed)),
      timeout_(timeout),
      watcher_(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                ownerChanged(newOwner);
            });
    // Qt D-Bus matches the signals to whoever owns the name when they come.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SlideChange"), this,
                 SLOT(onSlideChange(int)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("OverlayChange"), this,
                 SLOT(onOverlayChange(int)));
    // An instance already running: its owner, asked without waiting as every question.
    const std::uint64_t owner = owner_;
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    question << kService;
    askWithoutWaiting(bus_, question, timeout_, this, [this, owner](const QDBusMessage& reply) {
        if (owner != owner_ || reply.type() != QDBusMessage::ReplyMessage) return;
        ownerChanged(reply.arguments().value(0).toString());
    });
}

PdfpcSlideShow::~PdfpcSlideShow() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("SlideChange"), this,
                    SLOT(onSlideChange(int)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("OverlayChange"), this,
                    SLOT(onOverlayChange(int)));
}

std::optional<Slide> PdfpcSlideShow::slideOf(std::int64_t pid) const {
    if (pid_ != pid || !count_) return std::nullopt;
    std::optional<int> number = slide_;
    if (!number && pages_ == count_) number = page_;
    if (!number || *number < 1 || *number > *count_) return std::nullopt;
    return Slide{*number, *count_, notes_};
}

bool PdfpcSlideShow::running() const { return pid_.has_value(); }

void PdfpcSlideShow::refresh() {
    if (pid_) askCountAndNotes();
}

void PdfpcSlideShow::onSlideChange(int number) {
    slide_ = number >= 0 ? std::optional<int>(number + 1) : std::nullopt;
    tell();
    askCountAndNotes();
}

void PdfpcSlideShow::onOverlayChange(int number) {
    page_ = number >= 0 ? std::optional<int>(number + 1) : std::nullopt;
    tell();
    askCountAndNotes();
}

void PdfpcSlideShow::ownerChanged(const QString& newOwner) {
    ++owner_;
    pid_.reset();
    slide_.reset();
    page_.reset();
    count_.reset();
    pages_.reset();
    notes_.reset();
    questionsOut_ = 0;
    askAgain_ = false;
    tell();
    if (newOwner.isEmpty()) return;
    const std::uint64_t owner = owner_;
    askWithoutWaiting(bus_, ownerProcessQuestion(newOwner), timeout_, this,
                      [this, owner](const QDBusMessage& reply) {
                          if (owner != owner_) return;
                          pid_ = ownerProcessOf(reply);
                          tell();
                          if (pid_) askCountAndNotes();
                      });
}

void PdfpcSlideShow::askCountAndNotes() {
    if (questionsOut_ > 0) {
        askAgain_ = true;
        return;
    }
    const std::uint64_t owner = owner_;
    const auto done = [this, owner] {
        if (owner != owner_ || --questionsOut_ > 0) return;
        tell();
        if (std::exchange(askAgain_, false)) askCountAndNotes();
    };
    questionsOut_ = 2;
    QDBusMessage counts = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    counts << kInterface;
    askWithoutWaiting(bus_, counts, timeout_, this, [this, owner, done](const QDBusMessage& reply) {
        if (owner != owner_) return;
        count_ = positiveProperty(reply, QStringLiteral("NumberOfSlides"));
        pages_ = positiveProperty(reply, QStringLiteral("NumberOfOverlays"));
        done();
    });
    askWithoutWaiting(
        bus_,
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetNotes")),
        timeout_, this, [this, owner, done](const QDBusMessage& reply) {
            if (owner != owner_) return;
            notes_.reset();
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                const std::string notes =
                    cleanSlideNotes(reply.arguments().constFirst().toString().toStdString());
                if (!notes.empty()) notes_ = notes;
            }
            done();
        });
}

void PdfpcSlideShow::tell() {
    if (changed_) changed_();
}

}  // namespace lecternix
