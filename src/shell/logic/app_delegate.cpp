#include "shell/logic/app_delegate.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shell/logic/cloud_texts.h"
#include "shell/logic/lan_texts.h"
#include "shell/logic/mode_display.h"
#include "shell/logic/qr_image.h"
#include "shell/logic/receiver_texts.h"

namespace lecternix {
namespace {

// Why `keyboard` cannot press: its own reason (a display gone), else missing access.
std::string refusalReason(const KeyboardService& keyboard) {
    return keyboard.cannotPressReason().value_or(std::string(kPlatformTexts.refusal));
}

// The outcome a command's answer and activity line give for `press` of its key in `profile`.
DispatchOutcome pressOutcomeText(Command command, KeyProfile profile, PressOutcome press,
                                 const KeyboardService& keyboard) {
    switch (press) {
        case PressOutcome::Sent:
            return {.pressed = true, .reason = {}};
        case PressOutcome::KeyUnavailable:
            return {.pressed = false, .reason = missingKeyReason(command, profile)};
        case PressOutcome::CannotPress:
            break;
    }
    return {.pressed = false, .reason = refusalReason(keyboard)};
}

// The keys `commands` press in `profile`, in order.
std::vector<Key> keysFor(std::span<const Command> commands, KeyProfile profile) {
    // One key per command, none skipped, so that outcome `i` of the press belongs to command `i`.
    std::vector<Key> keys;
    keys.reserve(commands.size());
    for (const Command command : commands) keys.push_back(keyFor(command, profile));
    return keys;
}

// The outcome of press `i`; one the backend did not report was not made.
PressOutcome pressOutcomeAt(std::span<const PressOutcome> pressed, std::size_t i) {
    // With three commands and two reported outcomes, index 2 fails the test and the third command
    // is refused instead of being counted as sent.
    return i < pressed.size() ? pressed[i] : PressOutcome::CannotPress;
}

}  // namespace

AppDelegate::AppDelegate(AppServices services)
    : lanServer(std::make_shared<LanHttpServer>(services.mainThread, services.keyboard,
                                                services.network)),
      cloudServerBase(services.cloudServerBase),
      keyProfile(services.keyProfile),
      cloudSlideNumberShown(services.cloudSlideNumber),
      services_(std::move(services)),
      relayHttp_(services_.http),
      relayCaFile_(services_.relayCaFile) {
    lanServer->setKeyProfile(keyProfile);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    if (services_.menus) {
        services_.menus->buildMainMenu(*this);
        statusItem = services_.menus->buildStatusItem(*this);
    }
    setupWindow();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Keys pressed where they arrived, for a backend that allows it: the main thread then only
    // writes the activity line, for a stream of commands at most every `kWorkerPressLook`.
    lanServer->setDirectDispatch({
        .available =
            [&keyboard = services_.keyboard] {
                // Without access the main thread refuses the command and prompts.
                return keyboard.isTrusted() && keyboard.pressesOnAnyThread();
            },
        .dispatch =
            [&keyboard = services_.keyboard, &mainThread = services_.mainThread,
             focus = services_.focusedWindow, gathered = workerPresses_,
             weak](std::span<const Command> commands, KeyProfile profile) {
                // The keyboard asks the focused window along with the keys where it can.
                KeyboardService::PressesAndWindow pressed =
                    keyboard.pressKeysOnAnyThread(keysFor(commands, profile), focus != nullptr);
                DispatchReport report;
                report.outcomes.reserve(commands.size());
                for (std::size_t i = 0; i < commands.size(); ++i) {
                    report.outcomes.push_back(pressOutcomeText(
                        commands[i], profile, pressOutcomeAt(pressed.outcomes, i), keyboard));
                }
                if (pressed.windowAsked) {
                    report.window = std::move(pressed.window);
                } else if (focus != nullptr) {
                    report.window = focus->focusedWindowTitle();
                }
                const bool wake = gathered->add({.commands = {commands.begin(), commands.end()},
                                                 .pressed = std::move(pressed.outcomes),
                                                 .profile = profile});
                if (wake) {
                    mainThread.post([weak] {
                        if (auto self = weak.lock()) self->startWritingWorkerPresses();
                    });
                }
                return report;
            },
    });
    lanServer->setOnCommand([weak](std::span<const Command> commands) {
        DispatchReport report;
        auto self = weak.lock();
        if (!self) return report;
        report.outcomes = self->dispatchKeyCommands(commands, kLanSource);
        // Asked after the keys, so that the question never holds them up.
        if (FocusedWindow* focus = self->services_.focusedWindow) {
            report.window = focus->focusedWindowTitle();
        }
        return report;
    });
    lanServer->start(
        services_.preferredPort,
        [weak](std::uint16_t port) {
            if (auto self = weak.lock()) self->formLanPairingLink(self->lanAddressNow(), port);
        },
        [weak](std::uint16_t firstPort, std::uint16_t lastPort) {
            if (auto self = weak.lock()) self->reportNoFreePort(firstPort, lastPort);
        });
    // A backend that changes on its own (falls back, is refused) says so in the activity line.
    services_.keyboard.setNoticeHandler([weak](const std::string& notice) {
        auto self = weak.lock();
        if (!self) return;
        self->logLabel->setText(notice);
        self->refreshAccessibilityBanner();
    });
    // One timer for both checks: the banner follows the keyboard's access, the pairing link
    // follows the machine's address (a laptop that moves to another network).
    accessCheckTimer = services_.timers.scheduleRepeating(kAccessCheckInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->refreshAccessibilityBanner();
        self->followLanAddress();
    });
    refreshAccessibilityBanner();
    if (!services_.settingsWarnings.empty()) {
        logLabel->setText(settingsWarningText(services_.settingsWarnings));
    }
    showPairingWindow();
}

// Called when the listener is ready and again whenever the address changes. Clearing `lanFailure_`
// first keeps an old failure out of the display that is refreshed at the end.
void AppDelegate::formLanPairingLink(const std::string& address, std::uint16_t port) {
    lanFailure_.clear();
    // Kept apart from `lanUrl` so that `followLanAddress` can compare addresses without parsing
    // the link.
    lanUrlAddress = address;
    lanUrl = "http://" + address + ":" + std::to_string(port) + "/?k=" + lanServer->token();
    if (modeDisplayView != nullptr) modeDisplayView->showLanLink(lanUrl);
    refreshModeDisplay();
}

void AppDelegate::followLanAddress() {
    // An empty link means the listener has not reported a port yet, so a link formed here could
    // carry a wrong one.
    if (lanUrl.empty()) return;
    const std::string address = lanAddressNow();
    if (address != lanUrlAddress) formLanPairingLink(address, lanServer->port());
}

std::string AppDelegate::lanAddressNow() const {
    // If the lookup fails while a link exists, the address in use comes back, `followLanAddress`
    // sees no difference and the link stays as it is. Before the first link the server's own
    // primary address stands in.
    if (std::optional<std::string> address = services_.lanAddressLookup()) return *address;
    return lanUrlAddress.empty() ? LanHttpServer::primaryLanIPv4() : lanUrlAddress;
}

void AppDelegate::reportNoFreePort(std::uint16_t firstPort, std::uint16_t lastPort) {
    lanFailure_ = noFreePortText(firstPort, lastPort, hasRelay() && services_.offersCloudRooms);
    refreshModeDisplay();
    if (services_.onNoFreePort) {
        services_.onNoFreePort(lanFailure_);
    } else {
        logLabel->setText(lanFailure_);
    }
}

bool AppDelegate::applicationShouldHandleReopen() {
    showPairingWindow();
    return true;
}

void AppDelegate::setupWindow() {
    // The window owns the elements; the raw pointers copied below stay valid after the move
    // because only ownership changes hands, and they last as long as `window`.
    ReceiverWindowParts parts = services_.toolkit.buildReceiverWindow(*this);
    window = std::move(parts.window);
    accessLabel = parts.accessLabel;
    accessButton = parts.accessButton;
    modeSegment = parts.modeSegment;
    qrImageView = parts.qrImageView;
    primaryCodeLabel = parts.primaryCodeLabel;
    urlDetailLabel = parts.urlDetailLabel;
    logLabel = parts.logLabel;
    pinInput = parts.pinInput;
    cloudControlsRow = parts.cloudControlsRow;
    copyButton_ = parts.copyButton;
    modeDisplayView = parts.modeDisplayView;
    // Sets the button's first state; with no link formed yet it is disabled.
    updateCopyButton();
}

void AppDelegate::showPairingWindow() { window->bringToFront(); }

DispatchOutcome AppDelegate::dispatchKeyCommand(const std::string& command,
                                                std::string_view source) {
    const std::optional<Command> known = parseCommand(command);
    // Unknown text is turned away before the access check, so it neither prompts nor changes the
    // activity line.
    if (!known) return {.pressed = false, .reason = std::string(kUnknownCommandReason)};
    // The single command is passed as a span of length one, and `front()` relies on the rule of
    // one outcome per command.
    return dispatchKeyCommands(std::span(&*known, 1), source).front();
}

std::vector<DispatchOutcome> AppDelegate::dispatchKeyCommands(std::span<const Command> commands,
                                                              std::string_view source) {
    std::vector<DispatchOutcome> outcomes;
    outcomes.reserve(commands.size());
    // One check covers the whole batch: without access no key is pressed, and three commands give
    // three refusals, keeping the outcomes aligned with the commands.
    if (!services_.keyboard.isTrusted()) {
        for (std::size_t i = 0; i < commands.size(); ++i) outcomes.push_back(refuseCommand());
        return outcomes;
    }
    const std::vector<PressOutcome> pressed =
        services_.keyboard.pressKeys(keysFor(commands, keyProfile));
    return recordPresses(commands, pressed, keyProfile, source);
}

void AppDelegate::startWritingWorkerPresses() {
    // The first look writes at once. If a main-thread press has already written the gathered
    // presses, there is nothing left and no timer is started.
    if (!writeWorkerPresses()) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    workerPressTimer_ = services_.timers.scheduleRepeating(kWorkerPressLook, [weak] {
        auto self = weak.lock();
        // The first look that finds nothing stops the timer. It stays in the field, stopped, until
        // the next start replaces it.
        if (self && !self->writeWorkerPresses()) self->workerPressTimer_->invalidate();
    });
}

bool AppDelegate::writeWorkerPresses() {
    // `take` hands over the gathered presses, so each is written once whether this runs from the
    // timer or from `recordPresses`.
    const std::vector<GatheredPresses::Press> presses = workerPresses_->take();
    for (const GatheredPresses::Press& press : presses) {
        // The returned outcomes are dropped because the worker has already answered its client;
        // this call is for the activity line, the count and, for `CannotPress`, the access prompt.
        writePresses(press.commands, press.pressed, press.profile, kLanSource);
    }
    return !presses.empty();
}

std::vector<DispatchOutcome> AppDelegate::recordPresses(std::span<const Command> commands,
                                                        std::span<const PressOutcome> pressed,
                                                        KeyProfile profile,
                                                        std::string_view source) {
    // Presses made on workers before this one are written first, so that lines and numbers
    // follow the order of the presses.
    writeWorkerPresses();
    // Example: if a worker's press was number 7 and is still unwritten, the call above writes it
    // as 7 and this press becomes 8, not the reverse.
    return writePresses(commands, pressed, profile, source);
}

std::vector<DispatchOutcome> AppDelegate::writePresses(std::span<const Command> commands,
                                                       std::span<const PressOutcome> pressed,
                                                       KeyProfile profile,
                                                       std::string_view source) {
    std::vector<DispatchOutcome> outcomes;
    outcomes.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const PressOutcome press = pressOutcomeAt(pressed, i);
        DispatchOutcome outcome = pressOutcomeText(commands[i], profile, press, services_.keyboard);
        switch (press) {
            case PressOutcome::Sent:
                refusalTold_ = false;
                ++commandCount;
                logLabel->setText(
                    activityLine(services_.clock(), commands[i], source, commandCount));
                break;
            case PressOutcome::KeyUnavailable:
                refusalTold_ = false;
                logLabel->setText(
                    notSentLine(services_.clock(), commands[i], source, outcome.reason));
                break;
            case PressOutcome::CannotPress:
                // A backend that cannot post at all is treated like missing access.
                refuseCommand();
                break;
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

DispatchOutcome AppDelegate::refuseCommand() {
    // A show may have the screen and the focus: the keyboard looks again without a dialog, and
    // nothing of ours comes to the front. The desktop's notification tells the first refusal of
    // a run; the banner, the tray and the answer tell every one.
    services_.keyboard.recheckPermission();
    refreshAccessibilityBanner();
    std::string reason = refusalReason(services_.keyboard);
    logLabel->setText(reason);
    if (!refusalTold_) {
        refusalTold_ = true;
        services_.toolkit.notify(std::string(kRefusalNoticeSummary), reason);
    }
    return {.pressed = false, .reason = std::move(reason)};
}

void AppDelegate::refreshAccessibilityBanner() {
    const bool trusted = services_.keyboard.isTrusted();
    accessLabel->setText(
        std::string(trusted ? kPlatformTexts.accessGranted : kPlatformTexts.accessMissing));
    accessLabel->setTextColor(trusted ? LabelColor::Green : LabelColor::Orange);
    accessLabel->setToolTip(services_.keyboard.limitation());
    accessButton->setHidden(trusted);
    if (statusItem) statusItem->showAccess(accessLabel->text());
    // Until something else is reported, the activity line's first text follows the banner.
    const std::string current = logLabel->text();
    if (current == kPlatformTexts.readyActivity || current == kPlatformTexts.notReadyActivity) {
        const std::string_view wanted =
            trusted ? kPlatformTexts.readyActivity : kPlatformTexts.notReadyActivity;
        if (current != wanted) logLabel->setText(std::string(wanted));
    }
}

void AppDelegate::promptAccessibility() {
    services_.keyboard.requestPermission();
    services_.toolkit.openKeyboardHelp();
    refreshAccessibilityBanner();
}

void AppDelegate::refreshModeDisplay() {
    const int index = modeSegment->selectedIndex();
    // Once the link exists the code line shows its address, so the two never disagree.
    std::string address;
    if (!isCloudMode(index)) address = lanUrl.empty() ? lanAddressNow() : lanUrlAddress;
    const ModeDisplay display = modeDisplay({
        .selectedIndex = index,
        .lanUrl = lanUrl,
        .cloudRoomPin = cloudRoomPin,
        .cloudPairUrl = cloudPairUrl,
        .address = address,
        .port = lanServer->port(),
        .token = lanServer->token(),
        .cloudRoomJoined = cloudRoomJoined,
        .lanFailure = lanFailure_,
        .relayMissing = hasRelay() ? std::string() : relayMissingText(),
        .cloudRoomGone = cloudRoomGoneNotice,
        .cloudRoomFailure = cloudCreationFailure_,
    });
    primaryCodeLabel->setText(display.primaryText);
    urlDetailLabel->setText(display.detailText);
    if (modeDisplayView != nullptr) modeDisplayView->showModeDisplay(display);
    if (display.link) {
        qrImageView->setQrImage(generateQrImage(*display.link));
    } else if (display.qrText) {
        qrImageView->setPlaceholderText(*display.qrText);
    } else if (display.clearsImage) {
        qrImageView->setQrImage(std::nullopt);
    }
    updateCopyButton();
}

void AppDelegate::modeChanged() {
    const int index = modeSegment->selectedIndex();
    cloudControlsRow->setHidden(!isCloudMode(index));
    // Without a relay the cloud tab says how to set one instead of trying.
    if (isCloudMode(index) && cloudRoomPin.empty() && cloudRelayReady()) {
        createCloudRoom();
        updateCopyButton();
        return;
    }
    refreshModeDisplay();
}

void AppDelegate::copyPairingLink() {
    const bool cloud = isCloudMode(modeSegment->selectedIndex());
    const std::string& link = cloud ? cloudPairUrl : lanUrl;
    // Nothing is copied for an empty link, so the clipboard keeps its content.
    if (link.empty()) {
        // The LAN link is on its way, or the display says why there is none; a cloud tab
        // without a room has a reason to give.
        if (cloud && cloudRelayReady()) logLabel->setText(std::string(kNoCloudRoomText));
        return;
    }
    services_.toolkit.copyToClipboard(link);
    logLabel->setText(std::string(kCopiedText));
}

void AppDelegate::updateCopyButton() {
    // Also reached from display refreshes, and a window may come without a copy button.
    if (copyButton_ == nullptr || modeSegment == nullptr) return;
    copyButton_->setEnabled(
        !(isCloudMode(modeSegment->selectedIndex()) ? cloudPairUrl : lanUrl).empty());
}

void AppDelegate::showKeyboardHelp() { services_.toolkit.openKeyboardHelp(); }

void AppDelegate::selectKeyProfile(KeyProfile profile) {
    keyProfile = profile;
    lanServer->setKeyProfile(profile);
    if (statusItem) statusItem->showKeyProfile(profile);
    sendCloudKeyProfile();
    std::string text = keyProfileChangedText(profile);
    if (services_.settingsFile != nullptr) {
        if (const std::optional<std::string> error =
                services_.settingsFile->store({{"keys", std::string(keyProfileName(profile))}})) {
            text += " Not saved: " + *error;
        }
    }
    logLabel->setText(text);
}

void AppDelegate::showSlideNumberOnCloudPhones(bool shown) {
    cloudSlideNumberShown = shown;
    tellCloudSlide(!shown);
    // The programs are asked now, so that the number is there before the next tap.
    if (shown && services_.refreshSlide) services_.refreshSlide();
    std::string text(shown ? kCloudSlideNumberOnText : kCloudSlideNumberOffText);
    if (services_.settingsFile != nullptr) {
        if (const std::optional<std::string> error =
                services_.settingsFile->store({{"cloud-slide-number", shown ? "on" : "off"}})) {
            text += " Not saved: " + *error;
        }
    }
    logLabel->setText(text);
}

std::string AppDelegate::relayMissingText() const {
    return std::string(kCloudRelayMissingPrefix) + services_.toolkit.relaySetupHint() + ".";
}

// The menu tests use the same dispatch as other commands, so they need keyboard access, press real
// keys and advance the count.
void AppDelegate::testNextSlide() { dispatchKeyCommand("next", kMenuTestSource); }

void AppDelegate::testPrevSlide() { dispatchKeyCommand("prev", kMenuTestSource); }

void AppDelegate::testBlackout() { dispatchKeyCommand("blackout", kMenuTestSource); }

TimeOfDay localTimeOfDay(std::time_t time) {
    std::tm local{};
    // `localtime_r` fills the caller's struct rather than a static buffer shared by the process. A
    // local time of 14:05:09 comes back as {14, 5, 9}.
    localtime_r(&time, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace lecternix
