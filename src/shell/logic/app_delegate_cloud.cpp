#include "shell/logic/app_delegate.h"

#include <algorithm>
#include <utility>

#include "cloud/cloud_state.h"
#include "cloud/room_pin.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/mode_display.h"
#include "shell/logic/receiver_settings.h"

namespace lecternix {

namespace {

constexpr int kHttpNotFound = 404;
constexpr int kHttpTooManyRequests = 429;

// The body of a complete reply; none for a failed transfer.
std::optional<std::string> bodyOf(const HttpReply& reply) {
    if (!reply.completed()) return std::nullopt;
    return reply.body;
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
    relay.http->send(std::move(request), [weak, &mainThread, relay](const HttpReply& reply) {
        const std::string failure = cloudCreationFailureText(reply, relay.base);
        std::optional<CloudRoom> room = parseCloudRoomReply(bodyOf(reply), relay.base);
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
    cloudRoomKey = room.key;
    cloudRoomJoined = false;
    cloudRoomGoneNotice.clear();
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
    // A joined room has no key here, so the link a phone could use is on the receiver that
    // made the room.
    cloudRoomPin = *pin;
    cloudPairUrl.clear();
    cloudRoomKey.clear();
    cloudRoomJoined = true;
    cloudRoomGoneNotice.clear();
    refreshModeDisplay();
    startCloudPolling(*pin);
}

void AppDelegate::startCloudPolling(const std::string& pin) {
    startCloudPollingAt(pin, {cloudServerBase, relayHttp_});
}

void AppDelegate::startCloudPollingAt(const std::string& pin, const CloudRelay& relay) {
    cloudRoomRelay_ = relay;
    if (cloudPollTimer) cloudPollTimer->invalidate();
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    cloudFollower.reset();
    cloudBackoff = std::chrono::milliseconds(0);
    cloudLogReadInFlight = 0;
    lastAppliedCloudPoll = cloudPollsSent;
    cloudReadTrouble_.clear();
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
    if (!cloudRoomKey.empty() && pin == cloudRoomPin) {
        request.headers = {{std::string(kRoomKeyHeader), cloudRoomKey}};
    }
    request.timeout = kCloudRequestTimeout;
    request.bypassCache = true;

    // Several polls may be in flight and their replies may come in any order; the number says
    // which poll a reply answers.
    const std::uint64_t poll = ++cloudPollsSent;
    const auto sentAt = services_.steadyClock();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    cloudRoomRelay_.http->send(
        std::move(request), [weak, &mainThread, pin, poll, sentAt](HttpReply reply) {
            mainThread.post([weak, reply = std::move(reply), pin, poll, sentAt] {
                if (auto self = weak.lock())
                    self->takeCloudReply(reply, pin, poll, std::nullopt, sentAt);
            });
        });
}

void AppDelegate::readCloudLog() {
    const std::optional<std::int64_t> after = cloudFollower.logReadAfter();
    if (cloudRoomRelay_.http == nullptr || !after || cloudLogReadInFlight != 0) return;
    const std::string pin = cloudRoomPin;
    std::optional<std::string> url =
        cloudLogReadUrl(cloudRoomRelay_.base, pin, *after, kCloudLogWaitSeconds);
    if (!url) return;

    HttpRequest request;
    request.url = std::move(*url);
    if (!cloudRoomKey.empty()) request.headers = {{std::string(kRoomKeyHeader), cloudRoomKey}};
    request.timeout = kCloudLogReadTimeout;
    request.bypassCache = true;

    const std::uint64_t read = ++cloudPollsSent;
    cloudLogReadInFlight = read;
    const auto sentAt = services_.steadyClock();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    cloudRoomRelay_.http->send(
        std::move(request), [weak, &mainThread, pin, read, after, sentAt](HttpReply reply) {
            mainThread.post([weak, reply = std::move(reply), pin, read, after, sentAt] {
                if (auto self = weak.lock()) self->takeCloudReply(reply, pin, read, after, sentAt);
            });
        });
}

void AppDelegate::takeCloudReply(const HttpReply& reply, const std::string& pin, std::uint64_t poll,
                                 std::optional<std::int64_t> askedAfter,
                                 std::chrono::steady_clock::time_point sentAt) {
    if (askedAfter && poll == cloudLogReadInFlight) cloudLogReadInFlight = 0;
    // An older room's state would become the new room's baseline, and an overtaken reply would
    // step the slides back to where they were.
    if (pin != cloudRoomPin || poll <= lastAppliedCloudPoll) return;

    if (reply.completed() && reply.status == kHttpNotFound) {
        cloudRoomGone(pin);
        return;
    }
    if (reply.completed() && reply.status == kHttpTooManyRequests) {
        // Without a readable Retry-After the longest back-off; never less than one poll.
        const std::chrono::milliseconds asked =
            reply.retryAfter ? std::chrono::milliseconds(*reply.retryAfter) : kCloudLongestBackoff;
        const std::chrono::milliseconds wait = std::max(asked, kCloudPollInterval);
        pauseCloudReads(pin, wait);
        return;
    }
    const std::optional<CloudReadReply> read = parseCloudReadReply(bodyOf(reply));
    if (!askedAfter) {
        // A plain poll: the next one goes out on the next tick whatever came back.
        if (!read) {
            tellCloudReadFailure(reply, pin);
            return;
        }
        lastAppliedCloudPoll = poll;
        tellCloudReadAnswered(pin);
        const bool wasFollowing = cloudFollower.followsLog();
        applyCloudStep(cloudFollower.takePoll(*read), pin);
        if (!wasFollowing && cloudFollower.followsLog()) {
            if (cloudPollTimer) cloudPollTimer->invalidate();
            readCloudLog();
        }
        return;
    }

    if (!read) {
        // No usable answer (network down, relay failing): ask again later, never in a loop.
        tellCloudReadFailure(reply, pin);
        cloudBackoff = cloudBackoff.count() == 0 ? kCloudPollInterval
                                                 : std::min(cloudBackoff * 2, kCloudLongestBackoff);
        resumeCloudReadsAfter(cloudBackoff);
        return;
    }
    lastAppliedCloudPoll = poll;
    cloudBackoff = std::chrono::milliseconds(0);
    tellCloudReadAnswered(pin);
    const CloudLogFollower::Step step = cloudFollower.takeLogRead(*read, *askedAfter);
    const bool changed = cloudFollower.logReadAfter() != askedAfter || !step.commands.empty();
    applyCloudStep(step, pin);
    if (!cloudFollower.followsLog()) {
        // The relay no longer keeps a log: back to the plain poll.
        resumeCloudReadsAfter(std::chrono::milliseconds(0));
        return;
    }
    // An answer that came at once and changed nothing means the relay did not hold it; asking
    // again at once would loop.
    const bool heldOrChanged = changed || services_.steadyClock() - sentAt >= kCloudPollInterval;
    if (heldOrChanged) {
        readCloudLog();
    } else {
        resumeCloudReadsAfter(kCloudPollInterval);
    }
}

void AppDelegate::applyCloudStep(const CloudLogFollower::Step& step, const std::string& pin) {
    if (!step.commands.empty()) {
        const std::vector<DispatchOutcome> outcomes =
            dispatchKeyCommands(step.commands, cloudSource(pin));
        if (!step.seqs.empty()) reportCloudOutcomes(pin, step.seqs, outcomes);
    }
    if (step.missed > 0) logLabel->setText(cloudMissedText(pin, step.missed));
}

void AppDelegate::reportCloudOutcomes(const std::string& pin, const std::vector<std::int64_t>& seqs,
                                      const std::vector<DispatchOutcome>& outcomes) {
    if (cloudRoomRelay_.http == nullptr || cloudRoomKey.empty()) return;
    std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) return;
    std::vector<CloudOutcome> reported;
    for (std::size_t i = 0; i < seqs.size() && i < outcomes.size(); ++i) {
        reported.push_back({seqs[i], outcomes[i].pressed, outcomes[i].reason});
    }
    for (std::string& body : cloudOutcomeReports(pin, cloudRoomKey, reported)) {
        HttpRequest request;
        request.method = "POST";
        request.url = *url;
        request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudRoomRelay_.base}};
        request.body = std::move(body);
        request.timeout = kCloudRequestTimeout;
        // The phone learns the outcome from the relay; nothing here waits for the answer.
        cloudRoomRelay_.http->send(std::move(request), [](const HttpReply&) {});
    }
}

void AppDelegate::cloudRoomGone(const std::string& pin) {
    if (cloudPollTimer) cloudPollTimer->invalidate();
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    // Replies still on their way would say it again, or start reading anew.
    lastAppliedCloudPoll = cloudPollsSent;
    cloudReadTrouble_.clear();
    // The room's link leads nowhere now: nothing to scan or copy.
    cloudPairUrl.clear();
    cloudRoomGoneNotice = cloudRoomGoneText(pin, services_.toolkit.offersNewCloudRoom());
    logLabel->setText(cloudRoomGoneNotice);
    refreshModeDisplay();
    if (services_.onCloudRoomGone) services_.onCloudRoomGone(cloudRoomGoneNotice, cloudRoomJoined);
}

void AppDelegate::tellCloudReadFailure(const HttpReply& reply, const std::string& pin) {
    // An answer that is no state is dropped as the plain poll always did; only a failed
    // transfer or a refusal is told.
    if (reply.completed() && reply.status >= 200 && reply.status <= 299) return;
    std::string text = cloudReadFailureText(reply, cloudRoomRelay_.base, pin);
    if (text == cloudReadTrouble_) return;
    cloudReadTrouble_ = std::move(text);
    logLabel->setText(cloudReadTrouble_);
}

void AppDelegate::tellCloudReadAnswered(const std::string& pin) {
    if (cloudReadTrouble_.empty()) return;
    cloudReadTrouble_.clear();
    logLabel->setText(cloudReachedAgainText(pin));
}

void AppDelegate::pauseCloudReads(const std::string& pin, std::chrono::milliseconds wait) {
    if (cloudPollTimer) cloudPollTimer->invalidate();
    lastAppliedCloudPoll = cloudPollsSent;
    const auto shown = std::chrono::ceil<std::chrono::seconds>(wait);
    cloudReadTrouble_ = cloudPausedText(pin, shown);
    logLabel->setText(cloudReadTrouble_);
    resumeCloudReadsAfter(wait);
}

void AppDelegate::resumeCloudReadsAfter(std::chrono::milliseconds wait) {
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const std::string pin = cloudRoomPin;
    auto resume = [weak, pin] {
        auto self = weak.lock();
        if (!self || self->cloudRoomPin != pin) return;
        if (self->cloudFollower.followsLog()) {
            self->readCloudLog();
        } else {
            self->cloudPollTimer =
                self->services_.timers.scheduleRepeating(kCloudPollInterval, [weak, pin] {
                    if (auto again = weak.lock()) again->pollCloudRoomOnce(pin);
                });
        }
    };
    if (wait.count() == 0) {
        resume();
        return;
    }
    // A one-shot wait: the timer stops itself on its first tick (it is replaced, not destroyed,
    // from inside that tick).
    cloudRetryTimer = services_.timers.scheduleRepeating(wait, [weak, resume] {
        if (auto self = weak.lock()) self->cloudRetryTimer->invalidate();
        resume();
    });
}

}  // namespace lecternix
