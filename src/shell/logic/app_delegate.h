#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_follower.h"
#include "cloud/cloud_protocol.h"
#include "cloud/cloud_slide.h"
#include "dispatch/command.h"
#include "lan/lan_http_server.h"
#include "platform/focused_window.h"
#include "platform/http_client.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "platform/path_watch.h"
#include "shell/logic/gathered_presses.h"
#include "shell/logic/receiver_settings.h"
#include "shell/logic/views.h"

namespace lecternix {

// The platform services the receiver state record reaches. Every reference must outlive the
// delegate.
struct AppServices {
    MainThreadExecutor& mainThread;
    TimerScheduler& timers;
    KeyboardService& keyboard;
    NetworkStack* network;  // null in tests that never start the LAN server
    ShellToolkit& toolkit;
    MenuToolkit* menus;                // null: no main menu and no tray (headless, tests)
    std::function<TimeOfDay()> clock;  // local time of day for the activity line
    std::uint16_t preferredPort = LanHttpServer::kDefaultPort;
    HttpClient* http = nullptr;    // the relay's client; null: no relay. `mainThread` outlives it
    std::string cloudServerBase;   // the relay's origin, already checked; "": no relay
    std::string relayCaFile = {};  // the CA file `http` trusts; "": the system's
    // Makes the client for a relay set while running, trusting `caFile` ("" for the system's
    // CAs); the maker owns it and keeps it until the delegate is gone. Null: none can be made.
    std::function<HttpClient*(const std::string& caFile)> makeRelayClient = nullptr;
    // Where the window's choices (relay, key profile) are kept; null: they last for this run.
    const SettingsFile* settingsFile = nullptr;
    KeyProfile keyProfile = KeyProfile::Arrows;  // the keys "next" and "prev" press at start
    // Whether the phones of a cloud room made here see the slide number at start.
    bool cloudSlideNumber = false;
    // Asks the slide show programs again (after cloud commands were pressed, and when the
    // phones are let see the slide number); their answer comes to `focusedSlideChanged`. Null:
    // no program is asked.
    std::function<void()> refreshSlide = nullptr;
    // The IPv4 address phones should use now, none while it cannot be read (the address in use is
    // then kept); asked again on every check of the network.
    std::function<std::optional<std::string>()> lanAddressLookup =
        LanHttpServer::readPrimaryLanIPv4;
    // Gets the text that says no LAN port was free, in the activity line's place (the headless
    // receiver prints it on stderr); empty: the activity line shows it.
    std::function<void(const std::string& message)> onNoFreePort = nullptr;
    // Names the window LAN commands landed in, in their answers; null where the desktop does not
    // tell. Never used for the cloud road.
    FocusedWindow* focusedWindow = nullptr;
    // Runs after the activity line said that the current cloud room is not at the relay, with
    // that text and whether the room was joined by PIN (not created here); may be empty.
    std::function<void(const std::string& message, bool joined)> onCloudRoomGone = nullptr;
    // What reading the settings file found wrong (each naming the file and the line); the first
    // is the activity line at start. Empty: nothing to say.
    std::vector<std::string> settingsWarnings = {};
    // Whether this run offers cloud rooms (a headless run without --cloud or --join does not),
    // so that texts may say they still work.
    bool offersCloudRooms = true;
    // Monotonic time, read to tell an answer that came at once from one the relay held and to
    // keep the deadlines of cloud commands; also called on the HTTP client's threads, when a
    // reply comes.
    std::function<std::chrono::steady_clock::time_point()> steadyClock =
        std::chrono::steady_clock::now;
    // Says when the machine's addresses changed or it woke from suspend, so the held read of
    // the cloud room is sent again at once; null: not told. Its handler is set once a room is
    // read.
    PathWatch* pathWatch = nullptr;
};

// The receiver state record: every piece of receiver state apart from what the LAN server keeps
// itself, and the operations on it. Always held by std::shared_ptr (std::make_shared); every
// handler it gives to timers, the server or the executor holds only weak_from_this().
//
// Threads: main thread only, fields and methods alike; work on other threads gets copies.
class AppDelegate : public ReceiverActions, public std::enable_shared_from_this<AppDelegate> {
public:
    // How often the banner follows the keyboard's access.
    static constexpr std::chrono::milliseconds kAccessCheckInterval{1500};
    // How often the current cloud room is polled, and how long any relay request may take.
    static constexpr std::chrono::milliseconds kCloudPollInterval{350};
    static constexpr std::chrono::milliseconds kCloudRequestTimeout{60000};
    // A log read is held by the relay up to `kCloudLogWaitSeconds`; this bounds its transfer,
    // and the set-up of a new connection for it.
    static constexpr std::chrono::milliseconds kCloudLogReadTimeout{9000};
    static constexpr std::chrono::milliseconds kCloudLogConnectTimeout{3000};
    // The relay's client gives up a connection that carried nothing back for this long.
    static constexpr std::chrono::milliseconds kCloudDeadPathAfter{2000};
    // After a failed log read the next waits `kCloudPollInterval`, doubled after each further
    // failure up to this, counted from when the failed read was sent (so a read that failed
    // after a while, a path found dead, is sent again at once).
    static constexpr std::chrono::milliseconds kCloudLongestBackoff{5000};
    // While LAN commands pressed on workers keep coming, how often the main thread writes
    // their activity lines; the first after a quiet spell is written at once.
    static constexpr std::chrono::milliseconds kWorkerPressLook{50};

    // Constructs the LAN server, which draws the access token. Cannot fail.
    explicit AppDelegate(AppServices services);
    ~AppDelegate() override;

    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch, in order: main menu, status item, `setupWindow`, the LAN command callback, the
    // server start on `preferredPort` (or the next six), the keyboard's notices to the activity
    // line, the 1.5 s check of access and address, one banner refresh, the first settings
    // warning in the activity line, `showPairingWindow`. Call once.
    void applicationDidFinishLaunching();
    // The application was activated again: brings the window to the front; always true.
    bool applicationShouldHandleReopen();

    // Builds the window and fills the element fields; does not show it. Call once.
    void setupWindow();
    void showPairingWindow() override;

    // Turns `command` ("next", "prev", "blackout" or "esc", exact) into one key press and writes
    // the activity line; any other text is ignored (not pressed, `kUnknownCommandReason`).
    // Without keyboard access nothing is pressed or counted: the keyboard re-checks its access
    // without showing anything, the activity line shows the refusal, which is the outcome's
    // reason, and the first refusal since the last press is told in a desktop notification; no
    // window comes to the front. A key the keymap lacks is not counted either; its reason names
    // the key.
    DispatchOutcome dispatchKeyCommand(const std::string& command, std::string_view source);
    // As `dispatchKeyCommand` for each of `commands` in order, with the keys pressed together
    // (`KeyboardService::pressKeys`); one outcome per command, in order.
    std::vector<DispatchOutcome> dispatchKeyCommands(std::span<const Command> commands,
                                                     std::string_view source);
    // Writes the activity line and the count for `commands`, whose keys of `profile` were
    // pressed on the main thread with the outcomes `pressed` (one per command), after those of
    // presses made on workers before; a press the backend could not make at all is refused as
    // without access. The outcomes, one per command.
    std::vector<DispatchOutcome> recordPresses(std::span<const Command> commands,
                                               std::span<const PressOutcome> pressed,
                                               KeyProfile profile, std::string_view source);

    // Sets the banner's text, colour and button, and the tray's note, from the keyboard's
    // current access.
    void refreshAccessibilityBanner();
    // The user asked for access (Grant Permission, the menu, the tray): the keyboard asks again,
    // which may bring the desktop's consent dialog, and the help window comes to the front.
    void promptAccessibility() override;

    // Derives the code line, the link line and the QR image from the selected mode and state.
    void refreshModeDisplay();
    // Forms `lanUrl` anew, and refreshes the display, when the address phones should use is no
    // longer the one in it. The token and port stay. Nothing before the listener is ready.
    void followLanAddress();
    void modeChanged() override;
    void copyPairingLink() override;

    void showKeyboardHelp() override;
    // The window's relay dialog; its choice goes to `configureRelay`.
    void editCloudRelay() override;
    // Uses `choice` from the next room on (a running room goes on at its relay until New Cloud
    // Room or Join PIN replaces it) and keeps it in the settings file. An unusable choice is
    // refused with its reason in the activity line.
    void configureRelay(const CloudRelayChoice& choice);
    void selectKeyProfile(KeyProfile profile) override;
    KeyProfile activeKeyProfile() const override { return keyProfile; }
    // From now on the current room (made here) is told the slide number, or told to forget it
    // at once; kept in the settings file.
    void showSlideNumberOnCloudPhones(bool shown) override;
    bool slideNumberShownOnCloudPhones() const override { return cloudSlideNumberShown; }
    // The slide of the slide show program in front changed (none: no program tells). Main
    // thread, from the platform's slide show.
    void focusedSlideChanged(const std::optional<Slide>& slide);

    // Dispatch "next", "prev", "blackout" with the source "Menu Test".
    void testNextSlide() override;
    void testPrevSlide() override;
    void testBlackout() override;

    // The cloud road: room creation, joining by PIN and polling.
    void createCloudRoom() override;
    void joinEnteredPin() override;
    // Polls `pin`, the current room's `cloudRoomPin`, from the next tick on with the plain poll;
    // once a reply shows that the relay keeps a log, follows it with log reads instead, one at
    // a time, each sent as soon as the one before is answered. Replies to reads sent before
    // this call are dropped.
    void startCloudPolling(const std::string& pin);
    void pollCloudRoomOnce(const std::string& pin);
    // Sends the log read of the current room unless one is on its way; on a new connection when
    // `freshConnection` (the kept ones may have lost their path).
    void readCloudLog(bool freshConnection = false);
    // Dispatches what `cloudFollower` made of one reply of room `pin`, with the source
    // "Cloud " + `pin`; a creating receiver reports the outcomes of logged commands, those not
    // pressed in time among them.
    void applyCloudStep(const CloudLogFollower::Step& step, const std::string& pin);
    // The path to the relay may be gone (`PathChange`): the held log read is given up, its
    // answer dropped, and the log read again at once. Nothing while the relay asked to wait, or
    // for plain polls, which go out on every tick anyway.
    void cloudPathChanged();

    // The state record, in declaration order. Element pointers are owned by `window` and null
    // until `setupWindow` has run.
    std::unique_ptr<StatusItemView> statusItem;  // the tray item; null without menus or tray host
    std::unique_ptr<WindowView> window;          // the pairing window; owns every element below
    const std::shared_ptr<LanHttpServer> lanServer;  // built with the delegate; never null
    LabelView* accessLabel = nullptr;                // the keyboard-access banner
    ButtonView* accessButton = nullptr;              // "Grant Permission"; hidden while trusted
    SegmentView* modeSegment = nullptr;              // LAN or cloud room; see `isCloudMode`
    ImageView* qrImageView = nullptr;                // the QR code of the shown link
    LabelView* primaryCodeLabel = nullptr;           // the code line of the mode display
    LabelView* urlDetailLabel = nullptr;             // the link line of the mode display
    LabelView* logLabel = nullptr;                   // the activity line
    TextInputView* pinInput = nullptr;               // the PIN to join; a created room's PIN
    RowView* cloudControlsRow = nullptr;             // room controls; shown in cloud mode only
    ModeDisplayView* modeDisplayView = nullptr;      // the display as values; null: labels only
    std::string lanUrl;            // the LAN pairing link; "" until the listener is ready
    std::string lanUrlAddress;     // the address in `lanUrl`; "" until the listener is ready
    std::string cloudRoomPin;      // the current room's PIN; "" while there is none
    std::string cloudPairUrl;      // the current room's link for the phone; "" when it has none
    std::string cloudRoomKey;      // the key of a room created here; "" for a joined one
    bool cloudRoomJoined = false;  // the current room was joined by PIN: its link is elsewhere
    // What the activity line said when the relay did not know the current room; "" while it
    // does (or there is no room). The display then has nothing to scan.
    std::string cloudRoomGoneNotice;
    // Plain polls of the current room; null before one, stopped while its log is followed,
    // while the relay asked to wait and once the room is gone.
    std::unique_ptr<RepeatingTimer> cloudPollTimer;
    // The wait before the next read (a back-off, or the relay's Retry-After); stops itself.
    std::unique_ptr<RepeatingTimer> cloudRetryTimer;
    CloudLogFollower cloudFollower;             // what the current room's replies say to press
    std::chrono::milliseconds cloudBackoff{0};  // the next failed log read's wait; 0 after success
    std::uint64_t cloudPollsSent = 0;  // reads (polls and log reads) sent; numbers each one
    // The number of the read whose reply was applied last, or of the last read sent before the
    // current room's polling started (or it stopped): replies to reads up to it are dropped.
    std::uint64_t lastAppliedCloudPoll = 0;
    std::uint64_t cloudLogReadInFlight = 0;  // the number of the log read on its way; 0: none
    std::int64_t commandCount = 0;           // commands sent, numbered in the activity line
    std::unique_ptr<RepeatingTimer> accessCheckTimer;  // follows the keyboard's access
    std::string cloudServerBase;  // the relay new rooms are made at; "": no relay
    KeyProfile keyProfile;        // the keys "next" and "prev" press; the LAN server reports it
    bool cloudSlideNumberShown;   // the phones of a room made here see the slide number

private:
    // `recordPresses` without looking at the workers' presses first.
    std::vector<DispatchOutcome> writePresses(std::span<const Command> commands,
                                              std::span<const PressOutcome> pressed,
                                              KeyProfile profile, std::string_view source);
    // Writes what the workers pressed since the last look and looks again every
    // `kWorkerPressLook` until a look finds nothing.
    void startWritingWorkerPresses();
    // Writes the workers' presses gathered since the last look; false when there were none,
    // which ends the looking.
    bool writeWorkerPresses();
    // Re-checks access quietly and tells the refusal; returns the refusal's outcome.
    DispatchOutcome refuseCommand();
    // Sets `lanUrl` for `address` and the bound `port`, shows it and refreshes the display.
    void formLanPairingLink(const std::string& address, std::uint16_t port);
    // The address phones should use now; the one in use while the machine's interfaces cannot
    // be read (out of descriptors, say), "127.0.0.1" before there is one.
    std::string lanAddressNow() const;
    // The display, the activity line (or `onNoFreePort`) say that none of the ports could be
    // bound.
    void reportNoFreePort(std::uint16_t firstPort, std::uint16_t lastPort);
    // Copy is enabled while the shown mode has a link to copy.
    void updateCopyButton();
    // A relay is configured: its origin and its client.
    bool hasRelay() const { return relayHttp_ != nullptr && !cloudServerBase.empty(); }
    // "No cloud relay set: " and how this view sets one.
    std::string relayMissingText() const;
    // The relay a room is made, joined and read at.
    struct CloudRelay {
        std::string base;
        HttpClient* http = nullptr;
    };
    // The success step of a room creation at `relay`: store, show and poll the room.
    void adoptCloudRoom(const CloudRoom& room, const CloudRelay& relay);
    // Takes the reply to read number `poll` of room `pin` (a log read after `askedAfter`, or
    // a plain poll when none) unless it is stale: a reply for another room than the current
    // one, or one overtaken by the reply of a later read.
    void takeCloudReply(const HttpReply& reply, const std::string& pin, std::uint64_t poll,
                        std::optional<std::int64_t> askedAfter,
                        std::chrono::steady_clock::time_point sentAt,
                        std::chrono::steady_clock::time_point receivedAt);
    // The relay does not know the current room: a room made here is opened again with its PIN
    // and key, once; otherwise stop reading it and say so.
    void cloudRoomNotFound(const std::string& pin);
    void cloudRoomGone(const std::string& pin);
    // The reply to the reopening of room `pin`.
    void takeCloudReopenReply(const HttpReply& reply, const std::string& pin);
    // Tells the relay the key profile of the current room when it was made here. A room made
    // (or opened again) is told only a profile other than the arrows, which it starts with.
    void sendCloudKeyProfile();
    // A room made here whose phones the relay shows the slide number to: created, its reads
    // going on (not while it is opened again, nor once the relay lost it).
    bool cloudSlideRoomLive() const;
    // Tells the relay the slide number the current room's phones are to see, now or when its
    // wait is up (`cloudSlideTimer_`). `withdrawn`: the presenter took it away.
    void tellCloudSlide(bool withdrawn = false);
    // A room made here that the relay shows a number for is left for another: told to forget it.
    void forgetCloudSlide();
    // A creation failed with `reply`: said in the activity line; without a room the QR box
    // says why, with one the line says that it goes on.
    void cloudCreationFailed(const HttpReply& reply, const std::string& base);
    // A read of room `pin` failed or was refused (not 404 or 429): the activity line names the
    // cause once, and again only when the cause changes. An answer that is no state says nothing.
    void tellCloudReadFailure(const HttpReply& reply, const std::string& pin);
    // A read of room `pin` was answered: after failed reads the activity line says so, once.
    void tellCloudReadAnswered(const std::string& pin);
    // The relay asked to wait: no read of the room for `wait`, and the activity line says so.
    void pauseCloudReads(const std::string& pin, std::chrono::milliseconds wait);
    // The next read of the current room after `wait`: its log read (on a new connection when
    // `freshConnection`), or the plain polls again.
    void resumeCloudReadsAfter(std::chrono::milliseconds wait, bool freshConnection = false);
    // Posts the outcome report(s) of logged commands; nothing for none.
    void reportCloudOutcomes(const std::string& pin, const std::vector<CloudOutcome>& reported);
    // False, with the message in the activity line, when no relay is configured.
    bool cloudRelayReady();
    // Polls `pin` at `relay` from the next tick on.
    void startCloudPollingAt(const std::string& pin, const CloudRelay& relay);

    AppServices services_;
    HttpClient* relayHttp_;      // the client of `cloudServerBase`; null: no relay
    std::string relayCaFile_;    // the CA file `relayHttp_` trusts
    CloudRelay cloudRoomRelay_;  // where the current room lives; empty before the first room
    std::string lanFailure_;     // why the LAN road is down; "" while it is up or starting
    // What the activity line last said about failing reads of the current room (or the relay's
    // wait); "" while its reads are answered.
    std::string cloudReadTrouble_;
    // What the current room's reads do: go on (polls or log reads, with their back-off), wait
    // because the relay asked to (429) until the resume, or stop while the room is opened again
    // at a relay that lost it. A new room starts them going.
    enum class CloudReads { Going, Paused, Reopening };
    CloudReads cloudReads_ = CloudReads::Going;
    // Why the last creation failed, shown in the QR box while there is no room; "" otherwise.
    std::string cloudCreationFailure_;
    // The PIN of the room whose PIN was taken at the relay, while its replacement is made.
    std::string cloudReplacedPin_;
    // The current room was opened again and no read of it was answered since: a further 404
    // ends it instead of opening it again.
    bool cloudReopenedUnread_ = false;
    ButtonView* copyButton_ = nullptr;  // "Copy Pairing Link", owned by `window`; may be null
    // The current run of refused commands was told in a notification; a press ends the run.
    bool refusalTold_ = false;
    // LAN presses made on workers, until the main thread writes them; shared with the server's
    // workers, which may outlive the delegate by a press.
    const std::shared_ptr<GatheredPresses> workerPresses_ = std::make_shared<GatheredPresses>();
    std::unique_ptr<RepeatingTimer>
        workerPressTimer_;  // the next looks; null or stopped when quiet
    // The slide of the program in front, as last told; none while no program tells.
    std::optional<Slide> focusedSlide_;
    CloudSlideTeller cloudSlideTeller_;  // when the current room's relay is told its number
    std::unique_ptr<RepeatingTimer> cloudSlideTimer_;  // a telling's wait; stops itself
};

// The local time of day of `time` in the process's time zone, 24-hour.
TimeOfDay localTimeOfDay(std::time_t time);

}  // namespace lecternix
