/*
 * Builds the fixed-size pairing window from plain Qt widgets and exposes its elements through
 * small view classes, so code outside handles `LabelView`, `ButtonView` and the like instead of
 * widgets. User input goes the other way: button clicks call `ReceiverActions`, which must outlive
 * the window. The widgets belong to the window's top-level widget and the views to
 * `QtReceiverWindow`, which in turn is handed to the caller inside `ReceiverWindowParts`.
 * `QtShellToolkit` keeps just a guarded pointer to that widget, used as the parent of the relay
 * dialog. QR codes are drawn at a fixed scale by `renderQrImage` and then fitted into the view.
 */
#include "shell/desktop/qt_shell_toolkit.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <QButtonGroup>
#include <QClipboard>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSizePolicy>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWidget>

#include "shell/desktop/cloud_relay_dialog.h"
#include "shell/logic/receiver_texts.h"

namespace lecternix {

namespace {

constexpr int kWindowWidth = 440;
// Height of the content alone; a menu bar attached later makes the window taller by its own
// height.
constexpr int kWindowHeight = 560;
constexpr int kQrViewSide = 196;
constexpr int kQrCornerRadius = 12;
constexpr int kQrPixelsPerModule = 10;
// The light margin a scanner needs around a QR symbol, in modules on each side.
constexpr int kQrQuietModules = 4;
// The column's side margins, and the width the full-width lines have between them.
constexpr int kColumnMargin = 24;
// 440 - 2 * 24 = 392 pixels. `fitTwoLines` measures with this width, so it must stay equal to what
// the column layout really gives the activity line.
constexpr int kColumnWidth = kWindowWidth - 2 * kColumnMargin;

// Text colours of the banner, dark enough to read on a light window background.
const QColor kGreen(0x24, 0x8a, 0x3d);
const QColor kOrange(0xc9, 0x34, 0x00);

QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Sizes are in the window's own unit, device-independent pixels (the window is 440×560 of
// them); a Qt point is 4/3 of such a pixel at the standard 96 dpi.
QFont systemFont(QFontDatabase::SystemFont kind, qreal pixels, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(kind);
    // Converts pixels to points at 96 dpi: 12 pixels become 9 points and 18 become 13.5. The
    // floating-point setter keeps such halves.
    font.setPointSizeF(pixels * 72.0 / 96.0);
    font.setWeight(weight);
    return font;
}

// Primary and Secondary are looked up in the application's palette at the time of the call, while
// Green and Orange are fixed.
QColor colorFor(LabelColor color) {
    const QPalette palette = QGuiApplication::palette();
    switch (color) {
        case LabelColor::Primary:
            return palette.color(QPalette::WindowText);
        case LabelColor::Secondary:
            return palette.color(QPalette::PlaceholderText);
        case LabelColor::Green:
            return kGreen;
        case LabelColor::Orange:
            return kOrange;
    }
    // Reached only by a value that none of the cases names; it falls back to the ordinary text
    // colour.
    return palette.color(QPalette::WindowText);
}

// The colour is resolved now and stored in the label's own palette, so a later change of the
// desktop's theme shows only once the colour is set again.
void applyTextColor(QLabel& label, LabelColor color) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, colorFor(color));
    label.setPalette(palette);
}

QLabel* makeLabel(std::string_view text, const QFont& font, LabelColor color, const char* name) {
    // Created without a parent; the row or column layout it is added to gives it one.
    auto* label = new QLabel(toQString(text));
    label->setObjectName(name);
    label->setFont(font);
    applyTextColor(*label, color);
    return label;
}

// Wraps at word boundaries and keeps to at most two lines.
void limitToTwoLines(QLabel& label) {
    label.setWordWrap(true);
    // The limit comes from the label's present font, so the font has to be set before this call.
    // With a line spacing of 15 pixels the label may grow to 30.
    label.setMaximumHeight(2 * label.fontMetrics().lineSpacing());
}

// Push buttons at the desktop's small control size: 11-pixel text.
QPushButton* makeButton(std::string_view title, const char* name) {
    auto* button = new QPushButton(toQString(title));
    button->setObjectName(name);
    button->setFont(systemFont(QFontDatabase::GeneralFont, 11, QFont::Normal));
    button->setAutoDefault(false);
    return button;
}

// Wraps the children in a widget rather than a bare layout, so the whole row can be hidden with
// one call, as the cloud controls are. The children are reparented to the row, and the zero
// margins keep nested rows aligned with their surroundings.
QWidget* makeRow(const char* name, int spacing, std::initializer_list<QWidget*> children) {
    auto* row = new QWidget;
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : children) layout->addWidget(child);
    return row;
}

// The view classes are thin adapters over widgets they do not own; their pointers hold as long as
// the window's top-level widget exists.
class QtLabelView final : public LabelView {
public:
    explicit QtLabelView(QLabel* label) : label_(label) {}
    void setText(const std::string& text) override { label_->setText(toQString(text)); }
    std::string text() const override { return label_->text().toStdString(); }
    void setTextColor(LabelColor color) override { applyTextColor(*label_, color); }
    void setToolTip(const std::string& text) override { label_->setToolTip(toQString(text)); }

private:
    QLabel* label_;
};

// `text` as `label` shows it in at most two lines of its column, wrapped at words: whole when
// it fits, else cut at the end of the second line with "…".
QString fitTwoLines(const QLabel& label, const QString& text) {
    QTextLayout layout(text, label.font());
    QTextOption option;
    // Breaks at words where possible, but also inside a word too long for a line, such as an
    // address.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    // Each line needs its width before the next is created, because the next one starts where this
    // one ends. An invalid line means the text has already run out.
    if (first.isValid()) first.setLineWidth(kColumnWidth);
    QTextLine second = layout.createLine();
    if (second.isValid()) second.setLineWidth(kColumnWidth);
    // A third line that can still be created proves the text does not fit in two.
    const bool cut = second.isValid() && layout.createLine().isValid();
    layout.endLayout();
    if (!cut) return text;
    // Everything from the start of the second line is elided as one piece. If the second line
    // starts at character 50 of 120, the first 50 stay as they are and the other 70 are shortened
    // to one line's width.
    const QString secondLine = text.mid(second.textStart());
    return text.left(second.textStart()) +
           QFontMetrics(label.font()).elidedText(secondLine, Qt::ElideRight, kColumnWidth);
}

// The activity line: the text shown within two lines, the whole text in the tooltip (and
// returned by `text`).
class QtActivityLineView final : public LabelView {
public:
    explicit QtActivityLineView(QLabel* label) : label_(label) {
        // Takes over the label's starting text, so `text` and the tooltip are right before the
        // first `setText`.
        text_ = label_->text().toStdString();
        label_->setToolTip(label_->text());
    }
    void setText(const std::string& text) override {
        // Kept separately because the label may hold a shortened version, and reading that back
        // would lose the end of the message.
        text_ = text;
        const QString whole = toQString(text);
        label_->setText(fitTwoLines(*label_, whole));
        label_->setToolTip(whole);
    }
    std::string text() const override { return text_; }
    void setTextColor(LabelColor color) override { applyTextColor(*label_, color); }

private:
    QLabel* label_;
    std::string text_;
};

class QtButtonView final : public ButtonView {
public:
    explicit QtButtonView(QPushButton* button) : button_(button) {}
    void setHidden(bool hidden) override { button_->setHidden(hidden); }
    // Reports the button's own hidden flag, so the answer does not depend on whether the window is
    // on screen.
    bool isHidden() const override { return button_->isHidden(); }
    std::string title() const override { return button_->text().toStdString(); }
    void setEnabled(bool enabled) override { button_->setEnabled(enabled); }
    bool isEnabled() const override { return button_->isEnabled(); }

private:
    QPushButton* button_;
};

class QtSegmentView final : public SegmentView {
public:
    explicit QtSegmentView(QButtonGroup* group) : group_(group) {}
    // The id given to the checked button in `makeModeSegment`: 0 for LAN, 1 for cloud.
    int selectedIndex() const override { return group_->checkedId(); }

private:
    QButtonGroup* group_;
};

class QtImageView final : public ImageView {
public:
    explicit QtImageView(QLabel* label) : label_(label) {}

    void setQrImage(const std::optional<QrImage>& image) override {
        // Stored even when empty, so `qrImage` matches what the label shows.
        image_ = image;
        if (!image_) {
            label_->clear();
            return;
        }
        // The symbol and its quiet zone fill the view, clipped to its rounded corners.
        const qreal ratio = label_->devicePixelRatioF();
        // Sized in physical pixels so the code stays sharp on dense screens: at a ratio of 2 the
        // pixmap is 392 by 392 but still covers 196 by 196 units. The ratio is set before painting
        // starts, so the drawing below works in those units.
        QPixmap pixmap(QSize(kQrViewSide, kQrViewSide) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        // A new pixmap has undefined content, and the corners outside the clip path are never
        // painted, so they must be cleared first.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The rendered symbol seldom has the view's exact size, and smooth scaling keeps its
        // modules even.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF bounds(0, 0, kQrViewSide, kQrViewSide);
        QPainterPath rounded;
        rounded.addRoundedRect(bounds, kQrCornerRadius, kQrCornerRadius);
        painter.setClipPath(rounded);
        painter.drawImage(bounds, renderQrImage(*image_));
        // Painting must have ended before the label takes the pixmap.
        painter.end();
        label_->setPixmap(pixmap);
    }

    const std::optional<QrImage>& qrImage() const override { return image_; }

    // The text in the white square, dark on white whatever the desktop's theme.
    void setPlaceholderText(const std::string& text) override {
        // Drops the stored code as well, so `qrImage` does not report one that is no longer on
        // show.
        image_.reset();
        label_->clear();
        label_->setText(toQString(text));
    }

private:
    QLabel* label_;
    std::optional<QrImage> image_;
};

class QtTextInputView final : public TextInputView {
public:
    explicit QtTextInputView(QLineEdit* edit) : edit_(edit) {}
    void setText(const std::string& text) override { edit_->setText(toQString(text)); }
    std::string text() const override { return edit_->text().toStdString(); }

private:
    QLineEdit* edit_;
};

class QtRowView final : public RowView {
public:
    explicit QtRowView(QWidget* row) : row_(row) {}
    void setHidden(bool hidden) override { row_->setHidden(hidden); }
    bool isHidden() const override { return row_->isHidden(); }

private:
    QWidget* row_;
};

// The pairing window: a fixed-size top-level widget that owns every element widget through
// Qt parenthood, plus the element views over them. Closing only hides it.
class QtReceiverWindow final : public WindowView {
public:
    explicit QtReceiverWindow(ReceiverActions& actions);

    void bringToFront() override {
        // Showing comes first because a window that was closed is merely hidden, and raising or
        // activating a hidden one would not bring it up.
        widget_->show();
        widget_->raise();
        widget_->activateWindow();
    }

    QWidget* widget() const { return widget_.get(); }
    ReceiverWindowParts parts(std::unique_ptr<QtReceiverWindow> self);

private:
    QWidget* makeModeSegment(ReceiverActions& actions);
    QLabel* makeQrView();

    // Declared first and so destroyed last: the views below hold raw pointers into this widget
    // tree.
    std::unique_ptr<QWidget> widget_;
    std::unique_ptr<QtLabelView> accessLabel_;
    std::unique_ptr<QtButtonView> accessButton_;
    std::unique_ptr<QtSegmentView> modeSegment_;
    std::unique_ptr<QtImageView> qrImageView_;
    std::unique_ptr<QtLabelView> primaryCodeLabel_;
    std::unique_ptr<QtLabelView> urlDetailLabel_;
    std::unique_ptr<QtActivityLineView> logLabel_;
    std::unique_ptr<QtTextInputView> pinInput_;
    std::unique_ptr<QtRowView> cloudControlsRow_;
    std::unique_ptr<QtButtonView> copyButton_;
};

// Builds the widgets, arranges them in one column and then wraps those the rest of the program
// needs in views. `CustomizeWindowHint` turns off the default title bar buttons, so just the ones
// listed appear and there is no maximise button for a window of fixed size.
QtReceiverWindow::QtReceiverWindow(ReceiverActions& actions)
    : widget_(std::make_unique<QWidget>(
          nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint)) {
    widget_->setObjectName("window");
    widget_->setWindowTitle(toQString(kWindowTitle));
    widget_->setFixedSize(kWindowWidth, kWindowHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centres on the area left free by panels. With 1920 by 1040 available from the origin,
        // the centre (959, 519) minus the window's own (219, 279) puts the top left corner at
        // (740, 240).
        widget_->move(screen->availableGeometry().center() - widget_->rect().center());
    }

    const auto general = QFontDatabase::GeneralFont;
    const auto fixed = QFontDatabase::FixedFont;

    QLabel* title = makeLabel(kTitleText, systemFont(general, 18, QFont::Bold), LabelColor::Primary,
                              "titleLabel");
    QLabel* subtitle = makeLabel(kPlatformTexts.subtitle, systemFont(general, 12.5, QFont::Normal),
                                 LabelColor::Secondary, "subtitleLabel");
    limitToTwoLines(*subtitle);

    QLabel* access =
        makeLabel(kPlatformTexts.accessChecking, systemFont(general, 12, QFont::DemiBold),
                  LabelColor::Primary, "accessLabel");
    // Next to its button the banner text can be wider than the column in wide fonts: the row
    // spans the column and the text wraps there, centred, rather than being clipped.
    limitToTwoLines(*access);
    access->setAlignment(Qt::AlignCenter);
    // Lets the label take all the width its button leaves, which gives the wrapped text the most
    // room.
    access->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPushButton* grant = makeButton(kGrantButtonTitle, "accessButton");
    // Connected without a context object, as are the other clicks here: the connection ends with
    // the button, and `actions` is captured by reference.
    QObject::connect(grant, &QPushButton::clicked, [&actions] { actions.promptAccessibility(); });
    QWidget* bannerRow = makeRow("bannerRow", 8, {access, grant});

    QWidget* segment = makeModeSegment(actions);
    QLabel* qrView = makeQrView();

    QLabel* code = makeLabel(kStartingText, systemFont(fixed, 15, QFont::Bold), LabelColor::Primary,
                             "primaryCodeLabel");
    code->setAlignment(Qt::AlignHCenter);
    QLabel* link =
        makeLabel(kPlatformTexts.scanInstructions, systemFont(general, 11.5, QFont::Normal),
                  LabelColor::Secondary, "urlDetailLabel");
    link->setAlignment(Qt::AlignHCenter);
    // Makes the link selectable by mouse and keyboard, which is also what lets Copy and Select All
    // in the Edit menu work on it.
    link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    limitToTwoLines(*link);

    QPushButton* copy = makeButton(kCopyButtonTitle, "copyButton");
    QObject::connect(copy, &QPushButton::clicked, [&actions] { actions.copyPairingLink(); });
    QPushButton* newRoom = makeButton(kNewRoomButtonTitle, "newRoomButton");
    QObject::connect(newRoom, &QPushButton::clicked, [&actions] { actions.createCloudRoom(); });
    auto* pin = new QLineEdit;
    pin->setObjectName("pinInput");
    pin->setPlaceholderText(toQString(kPinPlaceholder));
    pin->setFont(systemFont(fixed, 12, QFont::Medium));
    pin->setFixedWidth(92);
    QPushButton* join = makeButton(kJoinButtonTitle, "joinButton");
    QObject::connect(join, &QPushButton::clicked, [&actions] { actions.joinEnteredPin(); });
    QWidget* cloudRow = makeRow("cloudControlsRow", 6, {newRoom, pin, join});
    // The window starts in LAN mode, where a new room and a PIN have no use. Hiding the row leaves
    // the copy button alone in the centre.
    cloudRow->setHidden(true);
    QWidget* actionRow = makeRow("actionRow", 8, {copy, cloudRow});

    QLabel* log = makeLabel(kPlatformTexts.readyActivity, systemFont(fixed, 11, QFont::Normal),
                            LabelColor::Secondary, "logLabel");
    log->setAlignment(Qt::AlignHCenter);
    limitToTwoLines(*log);

    // One column hanging from the top: elements centred; the banner and the three text lines
    // column-wide.
    auto* column = new QVBoxLayout(widget_.get());
    // There is no bottom margin because the stretch at the end of the column collects the spare
    // height.
    column->setContentsMargins(kColumnMargin, 22, kColumnMargin, 0);
    column->setSpacing(12);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(subtitle);
    column->addWidget(bannerRow);
    column->addWidget(segment, 0, Qt::AlignHCenter);
    column->addWidget(qrView, 0, Qt::AlignHCenter);
    column->addWidget(code, 0, Qt::AlignHCenter);
    column->addWidget(link);
    column->addWidget(actionRow, 0, Qt::AlignHCenter);
    column->addWidget(log);
    // Takes the leftover height, so the elements stay at the top instead of spreading out when one
    // is hidden or a text gets shorter.
    column->addStretch(1);

    // Wrapped once the widgets are fully set up, since `QtActivityLineView` copies its label's
    // text on construction. The segment's view is missing here because `makeModeSegment` has
    // already made it.
    accessLabel_ = std::make_unique<QtLabelView>(access);
    accessButton_ = std::make_unique<QtButtonView>(grant);
    qrImageView_ = std::make_unique<QtImageView>(qrView);
    primaryCodeLabel_ = std::make_unique<QtLabelView>(code);
    urlDetailLabel_ = std::make_unique<QtLabelView>(link);
    logLabel_ = std::make_unique<QtActivityLineView>(log);
    pinInput_ = std::make_unique<QtTextInputView>(pin);
    cloudControlsRow_ = std::make_unique<QtRowView>(cloudRow);
    copyButton_ = std::make_unique<QtButtonView>(copy);
}

// Two checkable buttons in an exclusive group, drawn as one segmented control.
QWidget* QtReceiverWindow::makeModeSegment(ReceiverActions& actions) {
    auto* lan = new QPushButton(toQString(kLanSegmentLabel));
    lan->setObjectName("lanSegment");
    auto* cloud = new QPushButton(toQString(kCloudSegmentLabel));
    cloud->setObjectName("cloudSegment");
    QWidget* segment = makeRow("modeSegment", 0, {lan, cloud});
    // The group belongs to the segment widget, so it lasts as long as the two buttons it manages.
    auto* group = new QButtonGroup(segment);
    group->setExclusive(true);
    for (QPushButton* button : {lan, cloud}) {
        button->setCheckable(true);
        button->setAutoDefault(false);
        // A click on a segment does not take the keyboard focus away from the field being used,
        // yet Tab still reaches it.
        button->setFocusPolicy(Qt::TabFocus);
    }
    // These ids are the indexes `QtSegmentView::selectedIndex` returns, so changing them changes
    // what its callers see.
    group->addButton(lan, 0);
    group->addButton(cloud, 1);
    lan->setChecked(true);
    // The LAN button has no right border, so the two halves share a single dividing line, and only
    // the outer corners are rounded.
    segment->setStyleSheet(
        "QPushButton { border: 1px solid palette(mid); background: palette(button);"
        " color: palette(button-text); padding: 4px 12px; }"
        "QPushButton:checked { background: palette(highlight);"
        " color: palette(highlighted-text); }"
        "QPushButton#lanSegment { border-top-left-radius: 6px; border-bottom-left-radius: 6px;"
        " border-right: none; }"
        "QPushButton#cloudSegment { border-top-right-radius: 6px;"
        " border-bottom-right-radius: 6px; }");
    // `idClicked` follows user clicks and not `setChecked`, and it also fires for the segment
    // already chosen. The group has been updated by then, so `selectedIndex` gives the new mode
    // and the id can be ignored.
    QObject::connect(group, &QButtonGroup::idClicked, [&actions](int) { actions.modeChanged(); });
    modeSegment_ = std::make_unique<QtSegmentView>(group);
    return segment;
}

QLabel* QtReceiverWindow::makeQrView() {
    auto* view = new QLabel;
    view->setObjectName("qrImageView");
    view->setFixedSize(kQrViewSide, kQrViewSide);
    view->setAlignment(Qt::AlignCenter);
    // For the placeholder text, which shares this label with the QR pixmap and may need several
    // lines.
    view->setWordWrap(true);
    view->setFont(systemFont(QFontDatabase::GeneralFont, 12, QFont::Normal));
    view->setStyleSheet(
        "QLabel#qrImageView { background-color: white; color: #1d1d1f; border-radius: 12px;"
        " padding: 14px; }");
    return view;
}

// Fills the result with raw pointers to the views and moves the window itself in last. `self` must
// own this very object: the pointers then stay valid for as long as `parts.window` is kept.
ReceiverWindowParts QtReceiverWindow::parts(std::unique_ptr<QtReceiverWindow> self) {
    ReceiverWindowParts parts;
    parts.accessLabel = accessLabel_.get();
    parts.accessButton = accessButton_.get();
    parts.modeSegment = modeSegment_.get();
    parts.qrImageView = qrImageView_.get();
    parts.primaryCodeLabel = primaryCodeLabel_.get();
    parts.urlDetailLabel = urlDetailLabel_.get();
    parts.logLabel = logLabel_.get();
    parts.pinInput = pinInput_.get();
    parts.cloudControlsRow = cloudControlsRow_.get();
    parts.copyButton = copyButton_.get();
    parts.window = std::move(self);
    return parts;
}

}  // namespace

QtShellToolkit::QtShellToolkit(std::string helpPagePath, std::string settingsPath)
    : helpWindow_(std::move(helpPagePath)),
      notifications_(QStringLiteral("Lecternix Receiver"), QStringLiteral("lecternix-receiver")),
      settingsPath_(std::move(settingsPath)) {}

// Null if the dialog has closed or was deleted along with its parent window; otherwise it is
// deleted here, together with the callback it holds.
QtShellToolkit::~QtShellToolkit() { delete relayDialog_.data(); }

ReceiverWindowParts QtShellToolkit::buildReceiverWindow(ReceiverActions& actions) {
    auto window = std::make_unique<QtReceiverWindow>(actions);
    // Taken before the move below empties `window`; the object itself stays where it is.
    QtReceiverWindow& built = *window;
    // A guarded pointer, which becomes null once the holder of the returned parts destroys the
    // window.
    builtWindow_ = built.widget();
    return built.parts(std::move(window));
}

void QtShellToolkit::copyToClipboard(const std::string& text) {
    // Writes the ordinary clipboard that Paste uses, not the X11 primary selection.
    QGuiApplication::clipboard()->setText(toQString(text), QClipboard::Clipboard);
}

void QtShellToolkit::openKeyboardHelp() { helpWindow_.show(); }

void QtShellToolkit::notify(const std::string& summary, const std::string& body) {
    notifications_.show(summary, body);
}

void QtShellToolkit::askCloudRelay(const CloudRelayChoice& current,
                                   std::function<void(const CloudRelayChoice&)> apply) {
    // A new request replaces a dialog still open: what was typed there is dropped and its callback
    // is never called. Deleting a null pointer does nothing.
    delete relayDialog_.data();
    auto* dialog =
        new CloudRelayDialog(current, settingsPath_, std::move(apply), builtWindow_.data());
    // The dialog frees itself after OK or Cancel, and `relayDialog_` then becomes null.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    relayDialog_ = dialog;
    // Returns at once; the answer comes later, when `CloudRelayDialog::accept` calls the callback.
    dialog->open();
}

std::string QtShellToolkit::relaySetupHint() const {
    // Names the entry that `QtMenuToolkit::buildMainMenu` creates, so the wording here has to
    // follow any change of those titles.
    return "choose Receiver \u25B8 Cloud Relay... in the menu bar";
}

QWidget* QtShellToolkit::builtWindow() const { return builtWindow_.data(); }

// Draws dark modules black and the rest white, quiet zone included. A symbol of 25 modules gives a
// side of (25 + 2 * 4) * 10 = 330 pixels.
QImage renderQrImage(const QrImage& image) {
    const int side = (image.size + 2 * kQrQuietModules) * kQrPixelsPerModule;
    QImage rendered(side, side, QImage::Format_Grayscale8);
    for (int py = 0; py < side; ++py) {
        uchar* line = rendered.scanLine(py);
        // Maps a pixel row to a module row by integer division: row 39 gives -1, still in the
        // quiet zone, rows 40 to 49 give 0, and in a 25-module symbol row 290 gives 25, past its
        // end.
        const int y = py / kQrPixelsPerModule - kQrQuietModules;
        for (int px = 0; px < side; ++px) {
            const int x = px / kQrPixelsPerModule - kQrQuietModules;
            // Tested before `dark` is called, so that it is never asked about a module in the
            // quiet zone.
            const bool inSymbol = x >= 0 && x < image.size && y >= 0 && y < image.size;
            line[px] = inSymbol && image.dark(x, y) ? 0 : 255;
        }
    }
    return rendered;
}

}  // namespace lecternix
