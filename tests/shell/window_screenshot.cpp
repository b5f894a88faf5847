// Renders the receiver window in its LAN and cloud states on a real X display and saves each as
// a PNG into the directory given as the one argument. Fails when a capture is not the 440×560
// window or its QR code does not scan back to the link it shows (none before the server starts
// and none where the QR box says why there is nothing to scan). Then the help window, the
// "Cloud Relay" dialog refusing a URL and the About box, each checked for what it must show.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTextBrowser>
#include <QWidget>

#include "qr_decode.h"
#include "shell/desktop/qt_menu_toolkit.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/logic/app_delegate.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace {

using namespace lecternix;

bool capture(QWidget& window, const QString& directory, const char* name, const std::string& link) {
    QApplication::processEvents();
    const QImage image = window.grab().toImage();
    const QString path = QDir(directory).filePath(QString::fromUtf8(name) + ".png");
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("saved %s\n", qPrintable(path));
    if (image.size() != QSize(440, 560)) {
        std::fprintf(stderr, "%s: %dx%d, not 440x560\n", name, image.width(), image.height());
        return false;
    }
    const std::vector<std::string> expected =
        link.empty() ? std::vector<std::string>{} : std::vector<std::string>{link};
    if (lecternix::testing::decodeQrSymbols(image) != expected) {
        std::fprintf(stderr, "%s: the QR code does not scan as \"%s\"\n", name, link.c_str());
        return false;
    }
    return true;
}

// Saves a top-level widget other than the window; `shows` says whether it shows what it must.
bool captureOther(QWidget& widget, const QString& directory, const char* name, bool shows) {
    QApplication::processEvents();
    const QString path = QDir(directory).filePath(QString::fromUtf8(name) + ".png");
    if (!widget.grab().toImage().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("saved %s\n", qPrintable(path));
    if (!shows) std::fprintf(stderr, "%s: not what it must show\n", name);
    return shows;
}

// The window without a free port and its cloud tab without a relay, the help window, the relay
// dialog after a refused URL, the About box.
bool captureHelpAndSettings(const QString& directory) {
    lecternix::testing::ManualExecutor executor;
    lecternix::testing::ManualTimerScheduler timers;
    lecternix::testing::RecordingKeyboard keyboard;
    lecternix::testing::FakeNetworkStack network;
    QtShellToolkit windows(LECTERNIX_HELP_PAGE, "/home/presenter/.config/lecternix/receiver.conf");
    QtMenuToolkit menus([] {});
    auto services = lecternix::testing::fakeServices(executor, timers, keyboard, windows);
    services.network = &network;
    services.preferredPort = 8788;
    auto delegate = std::make_shared<AppDelegate>(std::move(services));
    delegate->applicationDidFinishLaunching();
    QWidget* window = windows.builtWindow();
    for (std::size_t i = 0; i < 7; ++i) network.listeners.at(i)->report(ListenerState::Failed);
    executor.runAll();
    bool ok = capture(*window, directory, "receiver-no-port", "");
    window->findChild<QPushButton*>("cloudSegment")->click();
    ok = capture(*window, directory, "receiver-cloud-no-relay", "") && ok;

    delegate->showKeyboardHelp();
    QTextBrowser* help = windows.helpWindow().browser();
    ok = help != nullptr &&
         captureOther(*help, directory, "help-window",
                      help->toPlainText().startsWith("Keyboard access for the Lecternix")) &&
         ok;

    delegate->editCloudRelay();
    QWidget* dialog = windows.relayDialog();
    if (dialog == nullptr) return false;
    dialog->findChild<QLineEdit*>("relayUrlInput")->setText("http://relay.example.org");
    dialog->findChild<QDialogButtonBox*>("relayButtons")->button(QDialogButtonBox::Ok)->click();
    const QLabel* error = dialog->findChild<QLabel*>("relayError");
    ok = captureOther(*dialog, directory, "cloud-relay-dialog",
                      error != nullptr && error->isVisible()) &&
         ok;

    menus.buildMainMenu(*delegate);
    for (QAction* entry : menus.mainMenuBar()->actions().back()->menu()->actions()) {
        if (entry->text() == "About Lecternix Receiver") entry->trigger();
    }
    QMessageBox* about = menus.aboutBox();
    ok = about != nullptr &&
         captureOther(*about, directory, "about", about->text().contains("Licence: MIT")) && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshot OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(directory);

    lecternix::testing::ManualExecutor executor;
    lecternix::testing::ManualTimerScheduler timers;
    lecternix::testing::RecordingKeyboard keyboard;
    QtShellToolkit toolkit("");
    auto delegate = std::make_shared<AppDelegate>(
        lecternix::testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{21, 5, 3}));
    delegate->setupWindow();
    QWidget* window = toolkit.builtWindow();

    delegate->showPairingWindow();
    bool ok = capture(*window, directory, "receiver-start", "");

    keyboard.trusted = false;
    delegate->refreshAccessibilityBanner();
    delegate->lanServer->setPort(8788);
    delegate->lanUrl =
        "http://" + LanHttpServer::primaryLanIPv4() + ":8788/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    ok = capture(*window, directory, "receiver-lan", delegate->lanUrl) && ok;

    keyboard.trusted = true;
    delegate->refreshAccessibilityBanner();
    delegate->cloudRoomPin = "K7Q2ZP";
    delegate->cloudPairUrl = "https://relay.lecternix.example/?room=K7Q2ZP";
    window->findChild<QPushButton*>("cloudSegment")->click();
    delegate->dispatchKeyCommand("blackout", cloudSource(delegate->cloudRoomPin));
    ok = capture(*window, directory, "receiver-cloud", delegate->cloudPairUrl) && ok;
    ok = captureHelpAndSettings(directory) && ok;
    return ok ? 0 : 1;
}
