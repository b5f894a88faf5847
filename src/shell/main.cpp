// The process entry: reads the command line, builds the platform services and the one delegate,
// either with the pairing window, menus and tray or with the terminal view (--headless), and
// runs the event loop until the receiver quits.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QSocketNotifier>

#include "platform/asio/asio_network_stack.h"
#include "platform/curl/curl_http_client.h"
#include "platform/focus/focused_window_factory.h"
#include "platform/keyboard/keyboard_factory.h"
#include "platform/qt/qt_main_thread.h"
#include "product/product_facts.h"
#include "shell/desktop/command_line.h"
#include "shell/desktop/qt_menu_toolkit.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/desktop/single_instance.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/headless_cloud.h"
#include "shell/terminal/terminal_toolkit.h"

// The application object and the delegate it serves; they live for the whole run.
std::unique_ptr<QCoreApplication> app;
std::shared_ptr<lecternix::AppDelegate> delegate;

namespace {

using namespace lecternix;

void setApplicationNames() {
    QCoreApplication::setApplicationName(QStringLiteral("lecternix-receiver"));
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(kProductVersion.data(), static_cast<qsizetype>(kProductVersion.size())));
}

TimeOfDay now() { return localTimeOfDay(std::time(nullptr)); }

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

// The platform services both modes run on, made once the application object exists. They
// outlive the delegate, which the caller resets before they go.
struct PlatformServices {
    explicit PlatformServices(const CommandLineOptions& options)
        : keyboard(createKeyboardService(options.keyboard, MainLoop{descriptors, timers})),
          focusedWindow(createFocusedWindow()) {
        if (!options.relayUrl.empty()) {
            relay = std::make_unique<CurlHttpClient>(
                CurlHttpClientOptions{.extraCaFile = options.relayCaFile});
        }
    }

    AppServices forDelegate(ShellToolkit& toolkit, MenuToolkit* menus,
                            const CommandLineOptions& options) {
        return AppServices{
            .mainThread = mainThread,
            .timers = timers,
            .keyboard = *keyboard,
            .network = &network,
            .toolkit = toolkit,
            .menus = menus,
            .clock = now,
            .preferredPort = options.preferredPort,
            .http = relay.get(),
            .cloudServerBase = options.relayUrl,
            .focusedWindow = focusedWindow.get(),
        };
    }

    QtMainThreadExecutor mainThread;
    QtTimerScheduler timers;
    QtDescriptorWatcher descriptors;
    std::unique_ptr<KeyboardService> keyboard;
    std::unique_ptr<FocusedWindow> focusedWindow;  // none where the desktop does not tell
    AsioNetworkStack network;
    std::unique_ptr<CurlHttpClient> relay;  // none without a configured relay
};

int runHeadless(int& argc, char** argv, const CommandLineOptions& options) {
    // Before any thread exists, so the signals reach only the signalfd. Nothing here starts
    // child processes, which would inherit the blocked mask.
    const sigset_t stopSignals = blockStopSignals();
    app = std::make_unique<QCoreApplication>(argc, argv);
    setApplicationNames();
    StopSignals stop(stopSignals);

    PlatformServices services(options);
    // With --cloud or --join the terminal shows the cloud room; the LAN road keeps serving.
    const bool cloudMode = options.cloudRoom || options.joinPin.has_value();
    TerminalShellToolkit toolkit(std::cout, isatty(STDOUT_FILENO) == 1, keyboardHelpPagePath(),
                                 cloudMode);

    AppServices appServices = services.forDelegate(toolkit, nullptr, options);
    // Without a free port a LAN-only run has nothing to offer; a cloud room still works.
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

// Qt aborts when its default platform finds no display; say what to do instead.
bool windowSystemReachable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int runWindowed(int& argc, char** argv, const CommandLineOptions& options) {
    if (!windowSystemReachable()) {
        std::fputs(
            "lecternix-receiver: no display to open the window on (DISPLAY and WAYLAND_DISPLAY "
            "are unset); use --headless, e.g. over SSH\n",
            stderr);
        return 1;
    }
    app = std::make_unique<QApplication>(argc, argv);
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

    delegate = std::make_shared<AppDelegate>(services.forDelegate(toolkit, &menus, options));
    std::weak_ptr<AppDelegate> weak = delegate;
    instance.setReopenHandler([weak] {
        if (auto self = weak.lock()) self->applicationShouldHandleReopen();
    });
    delegate->applicationDidFinishLaunching();
    const int status = app->exec();
    delegate.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLineResult parsed =
        parseCommandLine(std::vector<std::string>(argv, argv + argc), processEnvironment);
    if (const auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    const auto& options = std::get<CommandLineOptions>(parsed);
    const int status =
        options.headless ? runHeadless(argc, argv, options) : runWindowed(argc, argv, options);
    app.reset();
    return status;
}
