#include "shell/logic/app_delegate.h"

#include <utility>

#include "shell/logic/lan_texts.h"
#include "shell/logic/mode_display.h"
#include "shell/logic/qr_image.h"
#include "shell/logic/receiver_texts.h"

namespace lecternix {

AppDelegate::AppDelegate(AppServices services)
    : lanServer(std::make_shared<LanHttpServer>(services.mainThread, services.keyboard,
                                                services.network)),
      cloudServerBase(services.cloudServerBase),
      services_(std::move(services)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    if (services_.menus) {
        services_.menus->buildMainMenu(*this);
        statusItem = services_.menus->buildStatusItem(*this);
    }
    setupWindow();

    std::weak_ptr<AppDelegate> weak = weak_from_this();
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
    showPairingWindow();
}

void AppDelegate::formLanPairingLink(const std::string& address, std::uint16_t port) {
    lanUrlAddress = address;
    lanUrl = "http://" + address + ":" + std::to_string(port) + "/?k=" + lanServer->token();
    if (modeDisplayView != nullptr) modeDisplayView->showLanLink(lanUrl);
    refreshModeDisplay();
}

void AppDelegate::followLanAddress() {
    if (lanUrl.empty()) return;
    const std::string address = lanAddressNow();
    if (address != lanUrlAddress) formLanPairingLink(address, lanServer->port());
}

std::string AppDelegate::lanAddressNow() const {
    if (std::optional<std::string> address = services_.lanAddressLookup()) return *address;
    return lanUrlAddress.empty() ? LanHttpServer::primaryLanIPv4() : lanUrlAddress;
}

void AppDelegate::reportNoFreePort(std::uint16_t firstPort, std::uint16_t lastPort) {
    const std::string text = noFreePortText(firstPort, lastPort);
    logLabel->setText(text);
    if (services_.onNoFreePort) services_.onNoFreePort(text);
}

bool AppDelegate::applicationShouldHandleReopen() {
    showPairingWindow();
    return true;
}

void AppDelegate::setupWindow() {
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
    modeDisplayView = parts.modeDisplayView;
}

void AppDelegate::showPairingWindow() { window->bringToFront(); }

DispatchOutcome AppDelegate::dispatchKeyCommand(const std::string& command,
                                                std::string_view source) {
    const std::optional<Command> known = parseCommand(command);
    if (!known) return {.pressed = false, .reason = std::string(kUnknownCommandReason)};
    return dispatchKeyCommands(std::span(&*known, 1), source).front();
}

std::vector<DispatchOutcome> AppDelegate::dispatchKeyCommands(std::span<const Command> commands,
                                                              std::string_view source) {
    std::vector<DispatchOutcome> outcomes;
    outcomes.reserve(commands.size());
    if (!services_.keyboard.isTrusted()) {
        for (std::size_t i = 0; i < commands.size(); ++i) outcomes.push_back(refuseCommand());
        return outcomes;
    }
    std::vector<Key> keys;
    keys.reserve(commands.size());
    for (const Command command : commands) keys.push_back(keyFor(command));
    const std::vector<PressOutcome> pressed = services_.keyboard.pressKeys(keys);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const PressOutcome press = i < pressed.size() ? pressed[i] : PressOutcome::CannotPress;
        switch (press) {
            case PressOutcome::Sent:
                ++commandCount;
                logLabel->setText(
                    activityLine(services_.clock(), commands[i], source, commandCount));
                outcomes.push_back({.pressed = true, .reason = {}});
                break;
            case PressOutcome::KeyUnavailable: {
                std::string reason = missingKeyReason(keys[i]);
                logLabel->setText(notSentLine(services_.clock(), commands[i], source, reason));
                outcomes.push_back({.pressed = false, .reason = std::move(reason)});
                break;
            }
            case PressOutcome::CannotPress:
                // A backend that cannot post at all is treated like missing access.
                outcomes.push_back(refuseCommand());
                break;
        }
    }
    return outcomes;
}

DispatchOutcome AppDelegate::refuseCommand() {
    promptAccessibility();
    std::string reason(kPlatformTexts.refusal);
    logLabel->setText(reason);
    return {.pressed = false, .reason = std::move(reason)};
}

void AppDelegate::refreshAccessibilityBanner() {
    const bool trusted = services_.keyboard.isTrusted();
    accessLabel->setText(
        std::string(trusted ? kPlatformTexts.accessGranted : kPlatformTexts.accessMissing));
    accessLabel->setTextColor(trusted ? LabelColor::Green : LabelColor::Orange);
    accessLabel->setToolTip(services_.keyboard.limitation());
    accessButton->setHidden(trusted);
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
    });
    primaryCodeLabel->setText(display.primaryText);
    urlDetailLabel->setText(display.detailText);
    if (modeDisplayView != nullptr) modeDisplayView->showModeDisplay(display);
    if (display.link) qrImageView->setQrImage(generateQrImage(*display.link));
}

void AppDelegate::modeChanged() {
    const int index = modeSegment->selectedIndex();
    cloudControlsRow->setHidden(!isCloudMode(index));
    if (isCloudMode(index) && cloudRoomPin.empty()) {
        createCloudRoom();
        return;
    }
    refreshModeDisplay();
}

void AppDelegate::copyPairingLink() {
    const std::string& link = isCloudMode(modeSegment->selectedIndex()) ? cloudPairUrl : lanUrl;
    if (link.empty()) return;
    services_.toolkit.copyToClipboard(link);
    logLabel->setText(std::string(kCopiedText));
}

void AppDelegate::testNextSlide() { dispatchKeyCommand("next", kMenuTestSource); }

void AppDelegate::testPrevSlide() { dispatchKeyCommand("prev", kMenuTestSource); }

void AppDelegate::testBlackout() { dispatchKeyCommand("blackout", kMenuTestSource); }

TimeOfDay localTimeOfDay(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace lecternix
