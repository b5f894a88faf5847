/*
 * Builds the main menu bar and the tray menu, whose entries call back into `ReceiverActions`, the
 * quit callback or the toolkit itself. The menu bar is made before there is a window, so
 * `QtMenuToolkit` owns it until `attachMainMenu` hands it to the window's layout. From then on a
 * guarded pointer to that window tells the Edit entries which field to act on and gives the About
 * box its parent. `MenuBarWindowToolkit` enforces that order by letting `QtShellToolkit` build the
 * window first and attaching the bar straight after; its other calls are passed on unchanged.
 */
#include "shell/desktop/qt_menu_toolkit.h"

#include <string_view>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>

#include "product/platform_texts.h"
#include "product/product_facts.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/logic/receiver_texts.h"

namespace lecternix {
namespace {

constexpr char kIconResource[] = ":/lecternix/lecternix-receiver-symbolic.svg";
constexpr char kTrayToolTip[] = "Lecternix Receiver";
// Object names double as lookup keys: `buildStatusMenu` sets them and `nameTestItems` finds the
// entries by them, so both must use the same constants.
constexpr char kTestNextItem[] = "testNextSlideItem";
constexpr char kTestPrevItem[] = "testPrevSlideItem";
constexpr char kCloudSlideNumberItem[] = "cloudSlideNumberItem";

// The length is passed along because a string_view need not end in a null character.
QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The menu owns the action, and the connection has no context object, so it lasts as long as the
// action does. Whatever `slot` captures by reference must therefore outlive the menu. An empty
// `key` means no shortcut.
template <typename Slot>
QAction* addItem(QMenu& menu, std::string_view text, Slot slot, const QKeySequence& key = {}) {
    QAction* action = menu.addAction(qText(text));
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, std::move(slot));
    return action;
}

// The checkable item that lets the phones of a cloud room see the slide number. Its mark is
// set from the actions each time `menu` opens, so the main menu and the tray agree.
void addCloudSlideNumberItem(QMenu& menu, ReceiverActions& actions) {
    // `triggered` comes from the user activating the entry, not from `setChecked`, so refreshing
    // the mark below does not call back into the actions.
    QAction* item = addItem(menu, kCloudSlideNumberTitle, [&actions](bool checked) {
        actions.showSlideNumberOnCloudPhones(checked);
    });
    item->setObjectName(kCloudSlideNumberItem);
    item->setCheckable(true);
    item->setChecked(actions.slideNumberShownOnCloudPhones());
    // With `item` as the context object the connection ends when the item is destroyed, so the
    // lambda cannot run with a dangling pointer.
    QObject::connect(&menu, &QMenu::aboutToShow, item, [item, &actions] {
        item->setChecked(actions.slideNumberShownOnCloudPhones());
    });
}

// Handles the two kinds of widget the window lets the user select text in; a focused button or
// other widget is ignored. A label without a selection is skipped too, since copying it would
// replace the clipboard's content with nothing.
void copyFrom(QWidget& field) {
    if (auto* edit = qobject_cast<QLineEdit*>(&field)) {
        edit->copy();
    } else if (auto* label = qobject_cast<QLabel*>(&field); label && label->hasSelectedText()) {
        QGuiApplication::clipboard()->setText(label->selectedText());
    }
}

void pasteInto(QWidget& field) {
    if (auto* edit = qobject_cast<QLineEdit*>(&field)) edit->paste();
}

// A label qualifies only if its text can be selected with the mouse, as the pairing window's link
// line can; the selection then runs from position 0 over the text's full length.
void selectAllIn(QWidget& field) {
    if (auto* edit = qobject_cast<QLineEdit*>(&field)) {
        edit->selectAll();
    } else if (auto* label = qobject_cast<QLabel*>(&field);
               label && (label->textInteractionFlags() & Qt::TextSelectableByMouse)) {
        label->setSelection(0, static_cast<int>(label->text().size()));
    }
}

// The tray item; the icon goes before the menu it shows.
class QtStatusItem final : public StatusItemView {
public:
    QtStatusItem(std::unique_ptr<QMenu> menu, ReceiverActions& actions)
        : menu_(std::move(menu)), icon_(std::make_unique<QSystemTrayIcon>()) {
        QIcon image(kIconResource);
        image.setIsMask(true);  // monochrome: the panel gives it its colour
        icon_->setIcon(image);
        icon_->setToolTip(QString::fromUtf8(kTrayToolTip));
        // `setContextMenu` does not take ownership, which is why this object keeps the menu alive
        // itself.
        icon_->setContextMenu(menu_.get());
        QObject::connect(
            icon_.get(), &QSystemTrayIcon::activated,
            [&actions](QSystemTrayIcon::ActivationReason reason) {
                // A right click arrives as `Context` and is left to the menu; a plain or double
                // click opens the pairing window.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    actions.showPairingWindow();
                }
            });
        icon_->show();
    }

    // The tooltip names the receiver and says the banner's text under it.
    void showAccess(const std::string& bannerText) override {
        icon_->setToolTip(QString::fromUtf8(kTrayToolTip) + '\n' +
                          QString::fromStdString(bannerText));
    }

    void showKeyProfile(KeyProfile profile) override { nameTestItems(*menu_, profile); }

private:
    // Members are destroyed in reverse order, so the menu must stay declared before the icon that
    // points to it.
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace

QtMenuToolkit::QtMenuToolkit(std::function<void()> quit) : quit_(std::move(quit)) {}

// The guarded pointer is null when the box has closed or went down with its parent window, and
// deleting null does nothing. A box opened before a window was attached has no parent, so it would
// leak without this.
QtMenuToolkit::~QtMenuToolkit() { delete aboutBox_.data(); }

void QtMenuToolkit::buildMainMenu(ReceiverActions& actions) {
    unattachedMenuBar_ = std::make_unique<QMenuBar>();
    // This pointer only observes the bar; it stays usable after `attachMainMenu` releases the
    // owning one, and turns null when the window deletes the bar.
    menuBar_ = unattachedMenuBar_.get();
    menuBar_->setObjectName("mainMenu");

    QMenu* receiver = menuBar_->addMenu(QStringLiteral("&Receiver"));
    receiver->setObjectName("receiverMenu");
    addItem(
        *receiver, "Show Lecternix Receiver", [&actions] { actions.showPairingWindow(); },
        QKeySequence(Qt::CTRL | Qt::Key_1));
    addItem(*receiver, "Copy Pairing Link", [&actions] { actions.copyPairingLink(); });
    receiver->addSeparator();
    addItem(*receiver, "Cloud Relay...", [&actions] { actions.editCloudRelay(); });
    QMenu* keys = receiver->addMenu(QStringLiteral("Keys"));
    keys->setObjectName("keysMenu");
    auto* profiles = new QActionGroup(keys);
    profiles->setExclusive(true);
    // A structured binding cannot be captured directly in C++17, hence the copy `profile =
    // profile` in the lambda.
    for (const auto& [profile, title] : {std::pair{KeyProfile::Arrows, "Arrows"},
                                         std::pair{KeyProfile::Pages, "Page Up\u2013Down"}}) {
        QAction* item = addItem(
            *keys, title, [&actions, profile = profile] { actions.selectKeyProfile(profile); });
        item->setCheckable(true);
        // The mark is read from the actions once, here; after that the exclusive group moves it
        // when the user picks the other entry.
        item->setChecked(actions.activeKeyProfile() == profile);
        profiles->addAction(item);
    }
    addCloudSlideNumberItem(*receiver, actions);
    receiver->addSeparator();
    addItem(
        *receiver, "Quit Lecternix Receiver", [this] { quit_(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* edit = menuBar_->addMenu(QStringLiteral("Edit"));
    edit->setObjectName("editMenu");
    addItem(
        *edit, "Copy", [this] { editFocusedField(copyFrom); }, QKeySequence(Qt::CTRL | Qt::Key_C));
    addItem(
        *edit, "Paste", [this] { editFocusedField(pasteInto); },
        QKeySequence(Qt::CTRL | Qt::Key_V));
    addItem(
        *edit, "Select All", [this] { editFocusedField(selectAllIn); },
        QKeySequence(Qt::CTRL | Qt::Key_A));

    QMenu* help = menuBar_->addMenu(QStringLiteral("&Help"));
    help->setObjectName("helpMenu");
    addItem(
        *help, "Keyboard Access Help...", [&actions] { actions.showKeyboardHelp(); },
        QKeySequence(Qt::Key_F1));
    addItem(*help, "About Lecternix Receiver", [this] { showAbout(); });
}

void QtMenuToolkit::showAbout() {
    // One box at a time: a second request brings the open one forward. The box deletes itself on
    // close, which nulls the pointer, so the next request builds a fresh one.
    if (aboutBox_ != nullptr) {
        aboutBox_->raise();
        aboutBox_->activateWindow();
        return;
    }
    const auto text = [](std::string_view value) {
        return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    };
    auto* box = new QMessageBox(window_.data());
    box->setObjectName("aboutBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About Lecternix Receiver"));
    box->setIconPixmap(QIcon(QStringLiteral(":/lecternix/lecternix-receiver.svg")).pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The three-argument `arg` fills the markers in one pass, so a percent sign inside a value is
    // not taken for another marker. `%3` appears twice, as the link's target and as its visible
    // text.
    box->setText(QStringLiteral("<b>Lecternix Receiver</b> %1<br>Turns a phone into a slide "
                                "clicker.<br><br>Licence: %2<br><a href=\"%3\">%3</a>")
                     .arg(text(kProductVersion), text(kProductLicense), text(kProductHomepage)));
    box->setStandardButtons(QMessageBox::Close);
    aboutBox_ = box;
    // `open` returns at once instead of running a nested event loop, so the receiver keeps working
    // while the box is up.
    box->open();
}

QMessageBox* QtMenuToolkit::aboutBox() const { return aboutBox_.data(); }

void QtMenuToolkit::attachMainMenu(QWidget& window) {
    // Without a bar waiting or a layout to hold it, nothing changes; in the latter case the bar
    // stays owned here and can still be attached later.
    if (!unattachedMenuBar_ || window.layout() == nullptr) return;
    // Ownership passes from the unique_ptr to the window through Qt parenthood; keeping both
    // owners would delete the bar twice.
    QMenuBar* bar = unattachedMenuBar_.release();
    bar->setParent(&window);
    window.layout()->setMenuBar(bar);
    window_ = &window;
    // The layout gives the bar the top strip and lays the content out below it as before.
    const QSize content = window.size();
    // `heightForWidth` may give no positive height, and the size hint then stands in. For example,
    // a 440 by 560 window with a bar 24 high becomes 440 by 584, leaving the content its 560.
    const int barHeight = bar->heightForWidth(content.width()) > 0
                              ? bar->heightForWidth(content.width())
                              : bar->sizeHint().height();
    window.setFixedSize(content.width(), content.height() + barHeight);
}

QMenuBar* QtMenuToolkit::mainMenuBar() const { return menuBar_.data(); }

void QtMenuToolkit::editFocusedField(void (*edit)(QWidget&)) {
    // The window remembers its own focused child even while a menu is open, so it is asked first;
    // the application-wide focus serves until a window is attached.
    QWidget* field = window_ ? window_->focusWidget() : QApplication::focusWidget();
    if (field != nullptr) edit(*field);
}

std::unique_ptr<StatusItemView> QtMenuToolkit::buildStatusItem(ReceiverActions& actions) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
    // The tray menu receives its own copy of `quit_`, so the main menu's Quit entry keeps working.
    return std::make_unique<QtStatusItem>(buildStatusMenu(actions, quit_), actions);
}

std::unique_ptr<QMenu> buildStatusMenu(ReceiverActions& actions, std::function<void()> quit) {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("statusMenu");
    addItem(*menu, "Open QR Pairing Window...", [&actions] { actions.showPairingWindow(); });
    menu->addSeparator();
    // Read once so both test titles name keys of the same profile; a later change arrives through
    // `nameTestItems`.
    const KeyProfile profile = actions.activeKeyProfile();
    addItem(*menu, testNextSlideTitle(profile), [&actions] {
        actions.testNextSlide();
    })->setObjectName(kTestNextItem);
    addItem(*menu, testPrevSlideTitle(profile), [&actions] {
        actions.testPrevSlide();
    })->setObjectName(kTestPrevItem);
    addItem(*menu, "Test Blackout (B)", [&actions] { actions.testBlackout(); });
    menu->addSeparator();
    addCloudSlideNumberItem(*menu, actions);
    menu->addSeparator();
    addItem(*menu, kPlatformTexts.authorizeMenuItem, [&actions] { actions.promptAccessibility(); });
    menu->addSeparator();
    addItem(
        *menu, "Quit Lecternix Receiver", [quit = std::move(quit)] { quit(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void nameTestItems(QMenu& statusMenu, KeyProfile profile) {
    // The actions are children of the menu, so `findChild` reaches them by name; an entry that is
    // not there is skipped.
    if (auto* next = statusMenu.findChild<QAction*>(kTestNextItem)) {
        next->setText(qText(testNextSlideTitle(profile)));
    }
    if (auto* prev = statusMenu.findChild<QAction*>(kTestPrevItem)) {
        prev->setText(qText(testPrevSlideTitle(profile)));
    }
}

MenuBarWindowToolkit::MenuBarWindowToolkit(QtShellToolkit& windows, QtMenuToolkit& menus)
    : windows_(windows), menus_(menus) {}

ReceiverWindowParts MenuBarWindowToolkit::buildReceiverWindow(ReceiverActions& actions) {
    // The window has to be built first, since `builtWindow` is null until then. The returned parts
    // stay valid because attaching the bar only adds a child and resizes the window.
    ReceiverWindowParts parts = windows_.buildReceiverWindow(actions);
    if (QWidget* widget = windows_.builtWindow()) menus_.attachMainMenu(*widget);
    return parts;
}

void MenuBarWindowToolkit::copyToClipboard(const std::string& text) {
    windows_.copyToClipboard(text);
}

void MenuBarWindowToolkit::openKeyboardHelp() { windows_.openKeyboardHelp(); }

void MenuBarWindowToolkit::notify(const std::string& summary, const std::string& body) {
    windows_.notify(summary, body);
}

void MenuBarWindowToolkit::askCloudRelay(const CloudRelayChoice& current,
                                         std::function<void(const CloudRelayChoice&)> apply) {
    windows_.askCloudRelay(current, std::move(apply));
}

std::string MenuBarWindowToolkit::relaySetupHint() const { return windows_.relaySetupHint(); }

}  // namespace lecternix
