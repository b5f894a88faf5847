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
constexpr int kHttpConflict = 409;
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

    // Without a room the QR box shows no code meanwhile: the LAN link's code would lead a phone
    // on Wi-Fi that keeps clients apart nowhere.
    if (cloudRoomPin.empty()) {
        cloudCreationFailure_.clear();
        if (isCloudMode(modeSegment->selectedIndex())) {
            ModeDisplayState noRoom;
            noRoom.selectedIndex = 1;
            const ModeDisplay waiting = modeDisplay(noRoom);
            urlDetailLabel->setText(waiting.detailText);
            qrImageView->setQrImage(std::nullopt);
        }
    }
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
        std::optional<CloudRoom> room = parseCloudRoomReply(bodyOf(reply), relay.base);
        mainThread.post([weak, relay, reply = std::move(reply), room = std::move(room)] {
            auto self = weak.lock();
            if (!self) return;
            if (room) {
                self->adoptCloudRoom(*room, relay);
            } else {
                self->cloudCreationFailed(reply, relay.base);
            }
        });
    });
}

void AppDelegate::cloudCreationFailed(const HttpReply& reply, const std::string& base) {
    cloudReplacedPin_.clear();
    // A room the relay no longer knows does not go on; its display says so already.
    if (cloudRoomPin.empty() || !cloudRoomGoneNotice.empty()) {
        cloudCreationFailure_ = cloudCreationFailureLine(reply, base);
        logLabel->setText(cloudCreationFailureText(reply, base));
        refreshModeDisplay();
        return;
    }
    // The code line said "Creating Cloud Room..." over a room that still works.
    logLabel->setText(cloudRoomKeptText(reply, base, cloudRoomPin));
    refreshModeDisplay();
}

void AppDelegate::adoptCloudRoom(const CloudRoom& room, const CloudRelay& relay) {
    forgetCloudSlide();
    cloudRoomPin = room.pin;
    cloudPairUrl = room.pairUrl;
    cloudRoomKey = room.key;
    cloudRoomJoined = false;
    cloudRoomGoneNotice.clear();
    cloudCreationFailure_.clear();
    cloudReopenedUnread_ = false;
    pinInput->setText(room.pin);
    refreshModeDisplay();
    startCloudPollingAt(room.pin, relay);
    if (!cloudReplacedPin_.empty()) {
        logLabel->setText(cloudRoomReplacedText(cloudReplacedPin_, room.pin));
        cloudReplacedPin_.clear();
    }
    // A fresh room shows the arrows' captions until told otherwise, and no slide number.
    if (keyProfile != KeyProfile::Arrows) sendCloudKeyProfile();
    cloudSlideTeller_.startRoom();
    tellCloudSlide();
    // Its phones may see the number before the first tap: the programs are asked now.
    if (cloudSlideNumberShown && services_.refreshSlide) services_.refreshSlide();
}

bool AppDelegate::cloudSlideRoomLive() const {
    return cloudRoomRelay_.http != nullptr && !cloudRoomKey.empty() && !cloudRoomJoined &&
           !cloudRoomPin.empty() && cloudRoomGoneNotice.empty() &&
           cloudReads_ != CloudReads::Reopening;
}

void AppDelegate::focusedSlideChanged(const std::optional<Slide>& slide) {
    focusedSlide_ = slide;
    tellCloudSlide();
}

void AppDelegate::tellCloudSlide(bool withdrawn) {
    std::optional<CloudSlideNumber> wanted;
    if (cloudSlideNumberShown && focusedSlide_ && focusedSlide_->number >= 1 &&
        focusedSlide_->number <= focusedSlide_->count &&
        focusedSlide_->count <= kMaxCloudSlideCount) {
        wanted = CloudSlideNumber{focusedSlide_->number, focusedSlide_->count};
    }
    cloudSlideTeller_.want(wanted, withdrawn);
    if (cloudSlideTimer_) cloudSlideTimer_->invalidate();
    if (!cloudSlideRoomLive()) return;
    const std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) return;
    const auto now = services_.steadyClock();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (const std::optional<CloudSlideTeller::Telling> telling = cloudSlideTeller_.take(now)) {
        HttpRequest request;
        request.method = "POST";
        request.url = *url;
        request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudRoomRelay_.base}};
        request.body = cloudSlideBody(cloudRoomPin, cloudRoomKey, telling->slide);
        request.timeout = kCloudRequestTimeout;
        MainThreadExecutor& mainThread = services_.mainThread;
        cloudRoomRelay_.http->send(
            std::move(request), [weak, &mainThread, number = telling->number](HttpReply reply) {
                mainThread.post([weak, reply = std::move(reply), number] {
                    auto self = weak.lock();
                    if (!self) return;
                    // Refused for good: a relay that keeps no slide numbers. A room not found
                    // is the reads' to tell; should it be opened again, it starts afresh.
                    const bool refused = reply.completed() && reply.status >= 400 &&
                                         reply.status < 500 && reply.status != kHttpNotFound &&
                                         reply.status != kHttpTooManyRequests;
                    if (reply.completed() && reply.status == 200) {
                        self->cloudSlideTeller_.kept(number);
                    } else if (refused) {
                        self->cloudSlideTeller_.refused(number);
                    } else {
                        self->cloudSlideTeller_.failed(number);
                    }
                    self->tellCloudSlide();
                });
            });
    }
    const std::optional<CloudSlideTeller::Clock::time_point> next = cloudSlideTeller_.nextAt();
    if (!next) return;
    const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now),
                               std::chrono::milliseconds(1));
    // A one-shot wait: the timer stops itself on its first tick.
    cloudSlideTimer_ = services_.timers.scheduleRepeating(wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->cloudSlideTimer_->invalidate();
        self->tellCloudSlide();
    });
}

void AppDelegate::forgetCloudSlide() {
    if (cloudSlideTimer_) cloudSlideTimer_->invalidate();
    if (!cloudSlideRoomLive() || !cloudSlideTeller_.mayShowNumber()) return;
    const std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) return;
    HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudRoomRelay_.base}};
    request.body = cloudSlideBody(cloudRoomPin, cloudRoomKey, std::nullopt);
    request.timeout = kCloudRequestTimeout;
    // The room is left: nobody reads the answer.
    cloudRoomRelay_.http->send(std::move(request), [](const HttpReply&) {});
}

void AppDelegate::sendCloudKeyProfile() {
    if (cloudRoomRelay_.http == nullptr || cloudRoomKey.empty() || cloudRoomJoined ||
        cloudRoomPin.empty()) {
        return;
    }
    std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) return;
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudRoomRelay_.base}};
    request.body = cloudKeysBody(cloudRoomPin, cloudRoomKey, keyProfile);
    request.timeout = kCloudRequestTimeout;
    // Only the room page's captions depend on it; a relay without it answers 400, unread.
    cloudRoomRelay_.http->send(std::move(request), [](const HttpReply&) {});
}

void AppDelegate::joinEnteredPin() {
    if (!cloudRelayReady()) return;
    const std::optional<std::string> pin = normalizeRoomPin(pinInput->text());
    if (!pin) {
        logLabel->setText(std::string(kInvalidPinText));
        return;
    }
    // A joined room has no key here, so the link a phone could use is on the receiver that
    // made the room; it is told no slide number.
    forgetCloudSlide();
    cloudRoomPin = *pin;
    cloudPairUrl.clear();
    cloudRoomKey.clear();
    cloudRoomJoined = true;
    cloudRoomGoneNotice.clear();
    cloudCreationFailure_.clear();
    cloudReopenedUnread_ = false;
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
    cloudReads_ = CloudReads::Going;
    logLabel->setText(std::string(kSubscribedPrefix) + pin + std::string(kSubscribedSuffix));
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (services_.pathWatch != nullptr) {
        services_.pathWatch->setChangeHandler([weak](PathChange) {
            if (auto self = weak.lock()) self->cloudPathChanged();
        });
    }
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
        std::move(request),
        [weak, &mainThread, clock = services_.steadyClock, pin, poll, sentAt](HttpReply reply) {
            const auto receivedAt = clock();
            mainThread.post([weak, reply = std::move(reply), pin, poll, sentAt, receivedAt] {
                if (auto self = weak.lock())
                    self->takeCloudReply(reply, pin, poll, std::nullopt, sentAt, receivedAt);
            });
        });
}

void AppDelegate::readCloudLog(bool freshConnection) {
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
    request.connectTimeout = kCloudLogConnectTimeout;
    request.bypassCache = true;
    request.freshConnection = freshConnection;

    const std::uint64_t read = ++cloudPollsSent;
    cloudLogReadInFlight = read;
    const auto sentAt = services_.steadyClock();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    // The commands' deadlines count from the reply's receipt here, before any wait for the
    // main thread.
    cloudRoomRelay_.http->send(
        std::move(request), [weak, &mainThread, clock = services_.steadyClock, pin, read, after,
                             sentAt](HttpReply reply) {
            const auto receivedAt = clock();
            mainThread.post([weak, reply = std::move(reply), pin, read, after, sentAt, receivedAt] {
                if (auto self = weak.lock())
                    self->takeCloudReply(reply, pin, read, after, sentAt, receivedAt);
            });
        });
}

void AppDelegate::takeCloudReply(const HttpReply& reply, const std::string& pin, std::uint64_t poll,
                                 std::optional<std::int64_t> askedAfter,
                                 std::chrono::steady_clock::time_point sentAt,
                                 std::chrono::steady_clock::time_point receivedAt) {
    if (askedAfter && poll == cloudLogReadInFlight) cloudLogReadInFlight = 0;
    // An older room's state would become the new room's baseline, and an overtaken reply would
    // step the slides back to where they were.
    if (pin != cloudRoomPin || poll <= lastAppliedCloudPoll) return;

    if (reply.completed() && reply.status == kHttpNotFound) {
        cloudRoomNotFound(pin);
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
        cloudReopenedUnread_ = false;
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
        // The wait counts from when the failed read went out, so a held read that failed after
        // a while (its path found dead) is sent again at once, and quick failures back off.
        tellCloudReadFailure(reply, pin);
        cloudBackoff = cloudBackoff.count() == 0 ? kCloudPollInterval
                                                 : std::min(cloudBackoff * 2, kCloudLongestBackoff);
        const auto spent =
            std::chrono::ceil<std::chrono::milliseconds>(services_.steadyClock() - sentAt);
        // A connection kept from before may share the failed one's path.
        resumeCloudReadsAfter(std::max(cloudBackoff - spent, std::chrono::milliseconds(0)), true);
        return;
    }
    lastAppliedCloudPoll = poll;
    cloudBackoff = std::chrono::milliseconds(0);
    cloudReopenedUnread_ = false;
    tellCloudReadAnswered(pin);
    const CloudLogFollower::Step step = cloudFollower.takeLogRead(
        *read, *askedAfter,
        {receivedAt, services_.steadyClock(),
         std::chrono::duration_cast<std::chrono::milliseconds>(CommandQueue::kDispatchBound)});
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
    std::vector<CloudOutcome> reported;
    if (!step.commands.empty()) {
        const std::vector<DispatchOutcome> outcomes =
            dispatchKeyCommands(step.commands, cloudSource(pin));
        for (std::size_t i = 0; i < step.seqs.size() && i < outcomes.size(); ++i) {
            reported.push_back({step.seqs[i], outcomes[i].pressed, outcomes[i].reason});
        }
    }
    std::size_t late = 0;
    for (const CloudLogFollower::Dropped& dropped : step.dropped) {
        const bool isLate = dropped.why == CloudLogFollower::Drop::Late;
        late += isLate ? 1 : 0;
        reported.push_back(
            {dropped.seq, false,
             std::string(isLate ? kCloudLateReason : CommandQueue::kReceiverBusyReason)});
    }
    std::sort(reported.begin(), reported.end(),
              [](const CloudOutcome& a, const CloudOutcome& b) { return a.seq < b.seq; });
    reportCloudOutcomes(pin, reported);
    // The program in front is asked after the presses, as after LAN commands; its answer comes
    // to `focusedSlideChanged`.
    if (!step.commands.empty() && services_.refreshSlide) services_.refreshSlide();
    if (step.missed > 0) logLabel->setText(cloudMissedText(pin, step.missed));
    if (late > 0) logLabel->setText(cloudLateText(pin, late));
}

void AppDelegate::reportCloudOutcomes(const std::string& pin,
                                      const std::vector<CloudOutcome>& reported) {
    if (cloudRoomRelay_.http == nullptr || cloudRoomKey.empty() || reported.empty()) return;
    std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) return;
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

void AppDelegate::cloudRoomNotFound(const std::string& pin) {
    // A room made here that the relay lost (it restarted without a store that keeps rooms) is
    // opened again with its PIN and key, so the phone goes on without a rescan; once, until a
    // read of the reopened room is answered.
    if (cloudRoomKey.empty() || cloudRoomJoined || cloudReopenedUnread_ ||
        cloudRoomRelay_.http == nullptr) {
        cloudRoomGone(pin);
        return;
    }
    std::optional<std::string> url = cloudCreateUrl(cloudRoomRelay_.base);
    if (!url) {
        cloudRoomGone(pin);
        return;
    }
    if (cloudPollTimer) cloudPollTimer->invalidate();
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    lastAppliedCloudPoll = cloudPollsSent;
    cloudLogReadInFlight = 0;
    cloudReads_ = CloudReads::Reopening;
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers = {{"Content-Type", "application/json"}, {"Origin", cloudRoomRelay_.base}};
    request.body = cloudReopenBody(pin, cloudRoomKey);
    request.timeout = kCloudRequestTimeout;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainThreadExecutor& mainThread = services_.mainThread;
    cloudRoomRelay_.http->send(std::move(request), [weak, &mainThread, pin](HttpReply reply) {
        mainThread.post([weak, reply = std::move(reply), pin] {
            if (auto self = weak.lock()) self->takeCloudReopenReply(reply, pin);
        });
    });
}

void AppDelegate::takeCloudReopenReply(const HttpReply& reply, const std::string& pin) {
    // Another room became current meanwhile, and the reopening with it.
    if (pin != cloudRoomPin || cloudRoomJoined || cloudReads_ != CloudReads::Reopening) return;
    cloudReads_ = CloudReads::Going;
    if (reply.completed() && reply.status == kHttpConflict) {
        // The PIN went to another room: its code leads there, so a new room is made.
        cloudRoomGone(pin);
        logLabel->setText(cloudRoomTakenText(pin));
        cloudReplacedPin_ = pin;
        createCloudRoom();
        return;
    }
    const std::optional<CloudRoom> room = parseCloudRoomReply(bodyOf(reply), cloudRoomRelay_.base);
    if (!room || room->pin != pin) {
        cloudRoomGone(pin);
        return;
    }
    // Same PIN, key and link: the phone's page goes on. The room starts afresh at seq 0, so its
    // log is read from there and its first taps are pressed.
    startCloudPollingAt(pin, cloudRoomRelay_);
    cloudReopenedUnread_ = true;
    if (cloudPollTimer) cloudPollTimer->invalidate();
    cloudFollower.followFrom(0);
    logLabel->setText(cloudRoomReopenedText(pin));
    if (keyProfile != KeyProfile::Arrows) sendCloudKeyProfile();
    cloudSlideTeller_.startRoom();
    tellCloudSlide();
    readCloudLog();
}

void AppDelegate::cloudPathChanged() {
    if (cloudRoomPin.empty() || !cloudFollower.followsLog() || cloudReads_ != CloudReads::Going ||
        !cloudRoomGoneNotice.empty()) {
        return;
    }
    if (cloudPollTimer) cloudPollTimer->invalidate();
    // The pause after failed reads, if any, is cut short: the failures may have been the old
    // path's.
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    cloudBackoff = std::chrono::milliseconds(0);
    // The read on its way may be on a connection that leads nowhere now; its answer, should one
    // come, is dropped, and the same commands come in the new read's.
    lastAppliedCloudPoll = cloudPollsSent;
    cloudLogReadInFlight = 0;
    readCloudLog(true);
}

void AppDelegate::cloudRoomGone(const std::string& pin) {
    if (cloudPollTimer) cloudPollTimer->invalidate();
    if (cloudSlideTimer_) cloudSlideTimer_->invalidate();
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
    // Replies to reads still out are dropped, so a held log read still out is given up too:
    // the resume sends a new one instead of waiting for it.
    lastAppliedCloudPoll = cloudPollsSent;
    cloudLogReadInFlight = 0;
    cloudReads_ = CloudReads::Paused;
    const auto shown = std::chrono::ceil<std::chrono::seconds>(wait);
    cloudReadTrouble_ = cloudPausedText(pin, shown);
    logLabel->setText(cloudReadTrouble_);
    resumeCloudReadsAfter(wait);
}

void AppDelegate::resumeCloudReadsAfter(std::chrono::milliseconds wait, bool freshConnection) {
    if (cloudRetryTimer) cloudRetryTimer->invalidate();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const std::string pin = cloudRoomPin;
    auto resume = [weak, pin, freshConnection] {
        auto self = weak.lock();
        if (!self || self->cloudRoomPin != pin) return;
        if (self->cloudReads_ == CloudReads::Paused) self->cloudReads_ = CloudReads::Going;
        if (self->cloudFollower.followsLog()) {
            self->readCloudLog(freshConnection);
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
