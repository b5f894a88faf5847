#include "shell/logic/app_delegate.h"

#include <utility>

#include "cloud/cloud_state.h"
#include "cloud/room_pin.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/mode_display.h"
#include "shell/logic/receiver_settings.h"

namespace lecternix {

namespace {

// The body of a complete reply; none for a failed transfer.
std::optional<std::string> bodyOf(HttpReply reply) {
    if (!reply.completed()) return std::nullopt;
    return std::move(reply.body);
}

}  // namespace

bool AppDelegate::cloudRelayReady() {
    if (hasRelay()) return true;
    logLabel->setText(relayMissingText());
    return false;
}

void AppDelegate::editCloudRelay() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.toolkit.askCloudRelay({cloudServerBase, relayCaFile_},
                                    [weak](const CloudRelayChoice& choice) {
                                        if (auto self = weak.lock()) self->configureRelay(choice);
                                    });
}

void AppDelegate::configureRelay(const CloudRelayChoice& choice) {
    if (const std::optional<std::string> error =
            relaySettingError(choice.url, choice.caFile, isReadableFile)) {
        logLabel->setText(*error);
        return;
    }
    HttpClient* http = nullptr;
    if (!choice.url.empty()) {
        http = services_.makeRelayClient ? services_.makeRelayClient(choice.caFile) : nullptr;
        if (http == nullptr) {
            logLabel->setText(relayMissingText());
            return;
        }
    }
    cloudServerBase = choice.url;
    relayHttp_ = http;
    relayCaFile_ = choice.caFile;
    std::string text = choice.url.empty() ? std::string(kRelayRemovedText)
                                          : std::string(kRelaySetPrefix) + choice.url +
                                                std::string(kRelaySetSuffix);
    if (services_.settingsFile != nullptr) {
        if (const std::optional<std::string> error = services_.settingsFile->store(
                {{"relay", choice.url}, {"relay-ca", choice.caFile}})) {
            text += " Not saved: " + *error;
        }
    }
    logLabel->setText(text);
    // The cloud tab that said how to set a relay goes on as if just picked: a room is made.
    if (isCloudMode(modeSegment->selectedIndex()) && cloudRoomPin.empty() && hasRelay()) {
        createCloudRoom();
        updateCopyButton();
        return;
    }
    refreshModeDisplay();
}

void AppDelegate::createCloudRoom() {
    if (!cloudRelayReady()) return;
    std::optional<std::string> url = cloudCreateUrl(cloudServerBase);
    if (!url) return;

    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudServerBase}};
    request.body = std::string(kCloudCreateBody);
    request.timeout = kCloudRequestTimeout;

    primaryCodeLabel->setText(std::string(kCreatingCloudRoomText));
    if (modeDisplayView != nullptr)
        modeDisplayView->showRoomProgress(std::string(kCreatingCloudRoomText));

    // The reply is read on the client's thread with a copy of the relay it went to; only the
    // posted step touches the delegate, and only if it still exists. The room stays at that
    // relay even when another is set meanwhile.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    const CloudRelay relay{cloudServerBase, relayHttp_};
    relay.http->send(std::move(request), [weak, &mainThread, relay](HttpReply reply) {
        const std::string failure = cloudCreationFailureText(reply, relay.base);
        std::optional<CloudRoom> room = parseCloudRoomReply(bodyOf(std::move(reply)), relay.base);
        mainThread.post([weak, relay, failure, room = std::move(room)] {
            auto self = weak.lock();
            if (!self) return;
            if (room) {
                self->adoptCloudRoom(*room, relay);
            } else {
                self->logLabel->setText(failure);
            }
        });
    });
}

void AppDelegate::adoptCloudRoom(const CloudRoom& room, const CloudRelay& relay) {
    cloudRoomPin = room.pin;
    cloudPairUrl = room.pairUrl;
    pinInput->setText(room.pin);
    refreshModeDisplay();
    startCloudPollingAt(room.pin, relay);
}

void AppDelegate::joinEnteredPin() {
    if (!cloudRelayReady()) return;
    const std::optional<std::string> pin = normalizeRoomPin(pinInput->text());
    if (!pin) {
        logLabel->setText(std::string(kInvalidPinText));
        return;
    }
    cloudRoomPin = *pin;
    cloudPairUrl = defaultCloudPairUrl(cloudServerBase, *pin);
    refreshModeDisplay();
    startCloudPolling(*pin);
}

void AppDelegate::startCloudPolling(const std::string& pin) {
    startCloudPollingAt(pin, {cloudServerBase, relayHttp_});
}

void AppDelegate::startCloudPollingAt(const std::string& pin, const CloudRelay& relay) {
    cloudRoomRelay_ = relay;
    if (cloudPollTimer) cloudPollTimer->invalidate();
    lastCloudSeq.reset();
    lastAppliedCloudPoll = cloudPollsSent;
    logLabel->setText(std::string(kSubscribedPrefix) + pin + std::string(kSubscribedSuffix));
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    cloudPollTimer = services_.timers.scheduleRepeating(kCloudPollInterval, [weak, pin] {
        if (auto self = weak.lock()) self->pollCloudRoomOnce(pin);
    });
}

void AppDelegate::pollCloudRoomOnce(const std::string& pin) {
    if (cloudRoomRelay_.http == nullptr) return;
    std::optional<std::string> url = cloudPollUrl(cloudRoomRelay_.base, pin);
    if (!url) return;

    HttpRequest request;
    request.url = std::move(*url);
    request.timeout = kCloudRequestTimeout;
    request.bypassCache = true;

    // Several polls may be in flight and their replies may come in any order; the number says
    // which poll a reply answers.
    const std::uint64_t poll = ++cloudPollsSent;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    cloudRoomRelay_.http->send(std::move(request), [weak, &mainThread, pin, poll](HttpReply reply) {
        const std::optional<CloudState> state = parseCloudStateReply(bodyOf(std::move(reply)));
        if (!state) return;
        mainThread.post([weak, state = *state, pin, poll] {
            if (auto self = weak.lock()) self->takeCloudReply(state, pin, poll);
        });
    });
}

void AppDelegate::takeCloudReply(const CloudState& state, const std::string& pin,
                                 std::uint64_t poll) {
    // An older room's state would become the new room's baseline, and an overtaken reply would
    // step the slides back to where they were.
    if (pin != cloudRoomPin || poll <= lastAppliedCloudPoll) return;
    lastAppliedCloudPoll = poll;
    applyCloudState(state, pin);
}

void AppDelegate::applyCloudState(const CloudState& state, const std::string& pin) {
    const CloudStep step =
        deriveCloudStep({lastCloudSeq, lastCloudSlide, lastCloudBlackout}, state);
    const std::string source = cloudSource(pin);
    for (Command command : step.commands) {
        dispatchKeyCommand(std::string(commandName(command)), source);
    }
    lastCloudSeq = step.stored.seq;
    lastCloudSlide = step.stored.slide;
    lastCloudBlackout = step.stored.blackout;
}

}  // namespace lecternix
