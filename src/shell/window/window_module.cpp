// The windowed receiver: builds the platform services and the one delegate with the pairing
// window, menus and tray, and runs the event loop until the receiver quits.
#include "shell/window/window_module.h"

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QIcon>

#include "platform/keyboard/keyboard_factory.h"
#include "shell/desktop/qt_menu_toolkit.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/desktop/single_instance.h"
#include "shell/logic/app_delegate.h"
#include "shell/services/platform_services.h"

namespace {

using namespace lecternix;

// Qt aborts when its default platform finds no display; say what to do instead.
bool windowSystemReachable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

extern "C" int lecternixRunWindowed(int& argc, char** argv, const CommandLineOptions& options) {
    if (!windowSystemReachable()) {
        std::fputs(
            "lecternix-receiver: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
            "are unset); use --headless, e.g. over SSH\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    setApplicationNames();
    QGuiApplication::setDesktopFileName(QStringLiteral("lecternix-receiver"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/lecternix/lecternix-receiver.svg")));
    // Closing the window only hides it; the tray and a later launch bring it back.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(SingleInstance::defaultSocketPath());
    if (instance.claim() == SingleInstance::Claim::AlreadyRunning) return 0;

    PlatformServices services(options);
    QtShellToolkit windows(keyboardHelpPagePath());
    QtMenuToolkit menus([] { QCoreApplication::quit(); });
    MenuBarWindowToolkit toolkit(windows, menus);

    auto delegate = std::make_shared<AppDelegate>(services.forDelegate(toolkit, &menus, options));
    std::weak_ptr<AppDelegate> weak = delegate;
    instance.setReopenHandler([weak] {
        if (auto self = weak.lock()) self->applicationShouldHandleReopen();
    });
    delegate->applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.reset();
    return status;
}
