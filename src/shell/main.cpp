// The process entry: reads the command line, then either runs the terminal receiver itself
// (--headless: the platform services and the one delegate with the terminal view, on
// QCoreApplication) or loads the window module and runs the windowed receiver from it. So a
// headless run never maps Qt Widgets, Qt GUI or a platform plugin.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>

#include "platform/keyboard/keyboard_factory.h"
#include "platform/module/module_loader.h"
#include "shell/command_line/command_line.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/headless_cloud.h"
#include "shell/logic/receiver_settings.h"
#include "shell/services/platform_services.h"
#include "shell/services/stop_signals.h"
#include "shell/terminal/terminal_toolkit.h"
#include "shell/window/window_module.h"

// The application object and the delegate it serves; they live for the whole run.
std::unique_ptr<QCoreApplication> app;
std::shared_ptr<lecternix::AppDelegate> delegate;

namespace {

using namespace lecternix;

// The terminal receiver's application object, on Qt's own event loop: nothing it runs needs
// GLib's, whose start costs about 0.18 MB more. QT_NO_GLIB is Qt's switch, read as the object is
// made; the environment is put back right after, so that the choice goes no further.
std::unique_ptr<QCoreApplication> makeTerminalApplication(int& argc, char** argv) {
    const bool wasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray earlier = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    if (wasSet) {
        qputenv("QT_NO_GLIB", earlier);
    } else {
        qunsetenv("QT_NO_GLIB");
    }
    return application;
}

int runHeadless(int& argc, char** argv, const CommandLineOptions& options,
                const SettingsFile& settings) {
    app = makeTerminalApplication(argc, argv);
    setApplicationNames();
    StopSignals stop;

    PlatformServices services(options);
    // With --cloud or --join the terminal shows the cloud room; the LAN road keeps serving.
    const bool cloudMode = options.cloudRoom || options.joinPin.has_value();
    TerminalShellToolkit toolkit(std::cout, isatty(STDOUT_FILENO) == 1, keyboardHelpPagePath(),
                                 cloudMode, settings.path());

    AppServices appServices = services.forDelegate(toolkit, nullptr, options, settings);
    appServices.offersCloudRooms = cloudMode;
    // Without a free port a LAN-only run has nothing to offer; a cloud room still works. The
    // text goes to stderr only.
    appServices.onNoFreePort = [cloudMode](const std::string& message) {
        std::fputs((message + "\n").c_str(), stderr);
        if (!cloudMode) QCoreApplication::exit(1);
    };
    // A PIN given with --join that the relay does not know leaves nothing to follow.
    appServices.onCloudRoomGone = [](const std::string& message, bool joined) {
        if (!joined) return;
        std::fputs((message + "\n").c_str(), stderr);
        QCoreApplication::exit(1);
    };
    delegate = std::make_shared<AppDelegate>(std::move(appServices));
    services.serveLan(*delegate);
    delegate->applicationDidFinishLaunching();
    runHeadlessCloudOptions(*delegate, options.cloudRoom, options.joinPin);
    const int status = app->exec();
    delegate.reset();
    return status;
}

// The window module's run, or status 1 with a line on stderr when it cannot be loaded.
int runWindowed(int& argc, char** argv, const CommandLineOptions& options,
                const SettingsFile& settings, const std::vector<std::string>& settingsWarnings) {
    const ModuleSymbol found =
        loadModuleSymbol(receiverModuleFolder(), kWindowModule, "lecternixRunWindowed");
    auto* run = moduleFunction<decltype(lecternixRunWindowed)>(found);
    if (run == nullptr) {
        std::fputs(("lecternix-receiver: the window cannot be loaded (" + found.error +
                    "); --headless runs without it\n")
                       .c_str(),
                   stderr);
        return 1;
    }
    return run(argc, argv, options, settings, settingsWarnings);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a peer that has gone (an X server killed under the XTest backend, whose XCB
    // writes carry no MSG_NOSIGNAL) must fail with EPIPE, not end the receiver.
    signal(SIGPIPE, SIG_IGN);
    // An ignored signal stays ignored across exec: a program the receiver starts (the browser
    // for a link in the help window) gets the default back.
    pthread_atfork(nullptr, nullptr, [] { signal(SIGPIPE, SIG_DFL); });
    // Before any thread exists, so that the stop signals reach only StopSignals, in either run.
    blockStopSignals();
    const std::string settingsPath = receiverSettingsPath(processEnvironment);
    const SettingsFile settings(settingsPath,
                                shownSettingsPath(settingsPath, processEnvironment("HOME")));
    const SettingsReading reading = settings.read();
    const CommandLineResult parsed = parseCommandLine(std::vector<std::string>(argv, argv + argc),
                                                      processEnvironment, reading.settings);
    if (const auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    for (const std::string& warning : reading.warnings) {
        std::fputs((warning + "\n").c_str(), stderr);
    }
    const auto& options = std::get<CommandLineOptions>(parsed);
    // The window says the first warning in its activity line too; a terminal has it above.
    const int status = options.headless
                           ? runHeadless(argc, argv, options, settings)
                           : runWindowed(argc, argv, options, settings, reading.warnings);
    app.reset();
    return status;
}
