// Renders the receiver window in its LAN and cloud states on a real X display and saves each as
// a PNG into the directory given as the one argument. Fails when a capture is not the 440×560
// window or its QR code does not scan back to the link it shows (none before the server starts).

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include "qr_decode.h"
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
    auto delegate = std::make_shared<AppDelegate>(AppServices{.mainThread = executor,
                                                              .timers = timers,
                                                              .keyboard = keyboard,
                                                              .network = nullptr,
                                                              .toolkit = toolkit,
                                                              .menus = nullptr,
                                                              .clock =
                                                                  [] {
                                                                      return TimeOfDay{21, 5, 3};
                                                                  },
                                                              .cloudServerBase = {}});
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
    return ok ? 0 : 1;
}
