#pragma once

#include <functional>
#include <memory>

#include <QPointer>

#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/logic/views.h"

class QMenu;
class QMenuBar;
class QMessageBox;
class QWidget;

namespace lecternix {

// The receiver's menus in Qt Widgets: the main menu as the pairing window's menu bar and the tray
// item with the status menu. Needs a QApplication; main thread. Must outlive the menus it builds.
class QtMenuToolkit : public MenuToolkit {
public:
    // `quit` ends the application; both "Quit Lecternix Receiver" entries call it.
    explicit QtMenuToolkit(std::function<void()> quit);
    ~QtMenuToolkit() override;

    // "Receiver" ("Show Lecternix Receiver" Ctrl+1, "Copy Pairing Link", "Cloud Relay...",
    // "Keys" with "Arrows" and "Page Up–Down", "Show Slide Number on Cloud Phones" (checkable),
    // "Quit Lecternix Receiver" Ctrl+Q), "Edit" and
    // "Help" ("Keyboard Access Help..." F1, "About Lecternix Receiver"). The bar waits for
    // `attachMainMenu`, because the window is built after the menus.
    void buildMainMenu(ReceiverActions& actions) override;
    // A QSystemTrayIcon with the status menu; none when the desktop has no tray host.
    std::unique_ptr<StatusItemView> buildStatusItem(ReceiverActions& actions) override;

    // Puts the main menu bar at the top of `window` (which must have a layout) and makes the
    // window taller by the bar's height, so the content below keeps its size. Once only.
    void attachMainMenu(QWidget& window);

    // The main menu bar, null before `buildMainMenu`.
    QMenuBar* mainMenuBar() const;
    // The About box while it is open, else null.
    QMessageBox* aboutBox() const;

private:
    void editFocusedField(void (*edit)(QWidget&));
    void showAbout();

    std::function<void()> quit_;
    std::unique_ptr<QMenuBar> unattachedMenuBar_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> aboutBox_;
};

// The status menu in order: "Open QR Pairing Window...", the three test items (the first two
// named after the keys of the actions' profile, objectNames `testNextSlideItem` and
// `testPrevSlideItem`), "Show Slide Number on Cloud Phones" (checkable, objectName
// `cloudSlideNumberItem`), the platform's access item (kPlatformTexts.authorizeMenuItem), "Quit
// Lecternix Receiver" (Ctrl+Q), with separators between the groups.
std::unique_ptr<QMenu> buildStatusMenu(ReceiverActions& actions, std::function<void()> quit);

// Names the two test items of a menu `buildStatusMenu` made after the keys of `profile`.
void nameTestItems(QMenu& statusMenu, KeyProfile profile);

// A ShellToolkit whose window carries the main menu: `windows` builds the window, `menus` puts
// its menu bar in before the window is first shown. Both must outlive this toolkit.
class MenuBarWindowToolkit : public ShellToolkit {
public:
    MenuBarWindowToolkit(QtShellToolkit& windows, QtMenuToolkit& menus);

    ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) override;
    void copyToClipboard(const std::string& text) override;
    void openKeyboardHelp() override;
    void notify(const std::string& summary, const std::string& body) override;
    void askCloudRelay(const CloudRelayChoice& current,
                       std::function<void(const CloudRelayChoice&)> apply) override;
    std::string relaySetupHint() const override;

private:
    QtShellToolkit& windows_;
    QtMenuToolkit& menus_;
};

}  // namespace lecternix
