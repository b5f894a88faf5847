#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio/asio_network_stack.h"
#include "platform/focused_window.h"
#include "platform/http_client.h"
#include "platform/keyboard.h"
#include "platform/path_watch/netlink_path_watch.h"
#include "platform/qt/qt_main_thread.h"
#include "platform/slides/focused_slide_show.h"
#include "shell/command_line/command_line.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/receiver_settings.h"

namespace lecternix {

// The platform services both ways of running (window and terminal) run on, made on the main
// thread once the application object exists. They outlive the delegate, which the caller resets
// before they go. The keyboard backend and the relay's HTTPS client come from modules loaded
// here, and only the ones this run uses.
struct PlatformServices {
    explicit PlatformServices(const CommandLineOptions& options);

    // The delegate's services over these, `toolkit`, `menus` (null: none) and `settings`.
    AppServices forDelegate(ShellToolkit& toolkit, MenuToolkit* menus,
                            const CommandLineOptions& options, const SettingsFile& settings);

    // Main thread, once, after the delegate has been made and before it launches: its LAN
    // server moves the pointer through `keyboard`; the focused slide show program's slide goes
    // to the LAN server's answers and to the delegate (for the cloud room's phones), and is
    // asked again after each status read and dispatch of LAN commands (and, through the
    // delegate's `refreshSlide`, of cloud ones). `delegate` must not outlive these services.
    void serveLan(AppDelegate& delegate);

    // Asks the slide show programs again, making their bindings on the first call; what they
    // tell goes where `serveLan` said. Main thread.
    void refreshSlideShow();

    // A client for a relay the user set while running; kept until the services go, because a
    // room at an earlier relay may still be polled. Null when the HTTPS client cannot be loaded.
    HttpClient* addRelay(const std::string& caFile);

    QtMainThreadExecutor mainThread;
    QtTimerScheduler timers;
    QtDescriptorWatcher descriptors;
    std::filesystem::path modules;  // receiverModuleFolder(), where the modules below come from
    std::unique_ptr<KeyboardService> keyboard;
    std::unique_ptr<FocusedWindow> focusedWindow;  // none where the desktop does not tell
    AsioNetworkStack network;
    NetlinkPathWatch pathWatch{descriptors, timers};
    std::unique_ptr<HttpClient> relay;  // none without a configured relay
    std::vector<std::unique_ptr<HttpClient>> laterRelays;
    // The slide of the focused slide show program; none where the desktop does not tell the
    // focused window's process, and none until a phone first read the status or sent a command
    // (see `serveLan`).
    std::unique_ptr<FocusedSlideShow> slideShow;
    bool slideShowMade = false;
    // Where the slide goes; set by `serveLan`, and told only while they are there.
    std::weak_ptr<LanHttpServer> slideServer;
    std::weak_ptr<AppDelegate> slideDelegate;

private:
    // Main thread: the slide show, made at the first call (null where none can be made).
    FocusedSlideShow* slideShowMadeOnce();
};

// Gives Qt the application's name and version. Main thread, once the application object exists.
void setApplicationNames();

// A client for the relay, trusting `caFile` besides the system's CAs ("": none), from the HTTPS
// client's module in `modules`; null, with a line on stderr, when the module cannot be loaded.
std::unique_ptr<HttpClient> makeRelayClient(const std::filesystem::path& modules,
                                            const std::string& caFile);

}  // namespace lecternix
