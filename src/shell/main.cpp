// The process entry: reads the command line, then either runs the terminal receiver itself
// (--headless: the platform services and the one delegate with the terminal view, on
// QCoreApplication) or loads the window module and runs the windowed receiver from it. So a
// headless run never maps Qt Widgets, Qt GUI or a platform plugin.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/keyboard/keyboard_factory.h"
#include "platform/module/module_loader.h"
#include "shell/command_line/command_line.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/headless_cloud.h"
#include "shell/logic/receiver_settings.h"
#include "shell/services/platform_services.h"
#include "shell/terminal/terminal_toolkit.h"
#include "shell/window/window_module.h"

// The application object and the delegate it serves; they live for the whole run.
std::unique_ptr<QCoreApplication> app;
std::shared_ptr<lecternix::AppDelegate> delegate;

namespace {

using namespace lecternix;

// Ends the event loop when SIGINT or SIGTERM arrives, read on the main thread from a signalfd.
// Where none can be made (a kernel or sandbox without signalfd), a thread of its own waits for
// the signals with sigwait and wakes the main thread through an eventfd instead. Both signals must
// already be blocked in every thread (see `blockStopSignals`), so neither kills the process.
class StopSignals {
public:
    explicit StopSignals(const sigset_t& stopSet)
        : fd_(signalfd(-1, &stopSet, SFD_NONBLOCK | SFD_CLOEXEC)) {
        if (fd_ < 0) {
            fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd_ < 0) return;
            waiter_ = std::thread([this, stopSet] { waitForStop(stopSet); });
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            signalfd_siginfo drained[4];  // also holds an eventfd's 8-byte count
            while (read(fd_, drained, sizeof drained) > 0) {
            }
            QCoreApplication::quit();
        });
    }
    ~StopSignals() {
        if (waiter_.joinable()) {
            // The waiter takes this signal as one more stop and then sees that it is over.
            leaving_ = true;
            pthread_kill(waiter_.native_handle(), SIGINT);
            waiter_.join();
        }
        notifier_.reset();
        if (fd_ >= 0) close(fd_);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void waitForStop(const sigset_t& stopSet) {
        int received = 0;
        while (!leaving_) {
            if (sigwait(&stopSet, &received) != 0 || leaving_) continue;
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
        }
    }

    int fd_;
    std::atomic<bool> leaving_ = false;
    std::thread waiter_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Blocks SIGINT and SIGTERM in this thread and so in every thread started after it.
sigset_t blockStopSignals() {
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    return stopSet;
}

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
    // Before any thread exists, so the signals reach only the signalfd. Nothing here starts
    // child processes, which would inherit the blocked mask.
    const sigset_t stopSignals = blockStopSignals();
    app = makeTerminalApplication(argc, argv);
    setApplicationNames();
    StopSignals stop(stopSignals);

    PlatformServices services(options);
    // With --cloud or --join the terminal shows the cloud room; the LAN road keeps serving.
    const bool cloudMode = options.cloudRoom || options.joinPin.has_value();
    TerminalShellToolkit toolkit(std::cout, isatty(STDOUT_FILENO) == 1, keyboardHelpPagePath(),
                                 cloudMode, settings.path());

    AppServices appServices = services.forDelegate(toolkit, nullptr, options, settings);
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
    delegate->applicationDidFinishLaunching();
    runHeadlessCloudOptions(*delegate, options.cloudRoom, options.joinPin);
    const int status = app->exec();
    delegate.reset();
    return status;
}

// The window module's run, or status 1 with a line on stderr when it cannot be loaded.
int runWindowed(int& argc, char** argv, const CommandLineOptions& options,
                const SettingsFile& settings) {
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
    return run(argc, argv, options, settings);
}

}  // namespace

int main(int argc, char** argv) {
    const SettingsFile settings(receiverSettingsPath(processEnvironment));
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
    const int status = options.headless ? runHeadless(argc, argv, options, settings)
                                        : runWindowed(argc, argv, options, settings);
    app.reset();
    return status;
}
