// The windowed receiver: builds the platform services and the one delegate with the pairing
// window, menus and tray, and runs the event loop until the receiver quits.
#include "shell/window/window_module.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QIcon>

#include "platform/keyboard/keyboard_factory.h"
#include "shell/desktop/display_check.h"
#include "shell/desktop/qt_menu_toolkit.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/desktop/single_instance.h"
#include "shell/logic/app_delegate.h"
#include "shell/services/platform_services.h"
#include "shell/services/stop_signals.h"

using namespace lecternix;

extern "C" int lecternixRunWindowed(int& argc, char** argv, const CommandLineOptions& options,
                                    const SettingsFile& settings,
                                    const std::vector<std::string>& settingsWarnings) {
    if (!prepareDisplayForQt()) return 1;
    QApplication app(argc, argv);
    setApplicationNames();
    QGuiApplication::setDesktopFileName(QStringLiteral("lecternix-receiver"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/lecternix/lecternix-receiver.svg")));
    // Closing the window only hides it; the tray and a later launch bring it back.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(SingleInstance::defaultSocketPath());
    if (instance.claim() == SingleInstance::Claim::AlreadyRunning) return 0;

    StopSignals stop;
    PlatformServices services(options);
    QtShellToolkit windows(keyboardHelpPagePath(), settings.path());
    QtMenuToolkit menus([] { QCoreApplication::quit(); });
    MenuBarWindowToolkit toolkit(windows, menus);

    AppServices appServices = services.forDelegate(toolkit, &menus, options, settings);
    appServices.settingsWarnings = settingsWarnings;
    auto delegate = std::make_shared<AppDelegate>(std::move(appServices));
    services.serveLan(*delegate);
    std::weak_ptr<AppDelegate> weak = delegate;
    instance.setReopenHandler([weak] {
        if (auto self = weak.lock()) self->applicationShouldHandleReopen();
    });
    delegate->applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.reset();
    return status;
}
