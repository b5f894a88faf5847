/*
 * Turns WebSocket text messages into pointer moves on the main thread. `takeMessage` parses a move
 * on the worker and adds it to the shared motion, posting a task if none is pending; `dispatch`
 * then takes all that was gathered and moves the pointer once, and a move that was not sent is
 * reported to the sessions still alive. One mutex guards motion, pending flag and session list,
 * and it is released before posting, moving or sending.
 */
#include "lan/pointer_channel.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "lan/utf8.h"

namespace lecternix {

namespace {

// The number member `name` of `json`, or none.
std::optional<double> numberMember(const nlohmann::json& json, const char* name) {
    const auto member = json.find(name);
    if (member == json.end() || !member->is_number()) return std::nullopt;
    return member->get<double>();
}

}  // namespace

PointerChannel::PointerChannel(MainThreadExecutor& mainThread) : mainThread_(mainThread) {}

std::optional<std::string> PointerChannel::refusal() const {
    // Both callbacks must be set: calling an empty std::function would throw.
    if (!pointer_.refusal || !pointer_.move) return std::string(kNoPointerReason);
    return pointer_.refusal();
}

std::string PointerChannel::refusalMessage(std::string_view reason) {
    std::string message = R"({"pointer":false,"reason":)";
    appendJsonString(message, reason);
    message += '}';
    return message;
}

void PointerChannel::serve(const std::shared_ptr<NetworkConnection>& connection,
                           std::string request) {
    const std::weak_ptr<PointerChannel> weakChannel = weak_from_this();
    connection->upgradeToWebSocket(
        std::move(request), {.maxMessageBytes = kMaxMessageBytes, .idleTimeout = idleTimeout_},
        {
            .opened =
                [weakChannel](const std::shared_ptr<WebSocketSession>& session) {
                    const std::shared_ptr<PointerChannel> channel = weakChannel.lock();
                    if (!channel) {
                        session->close(1001, "receiver gone");
                        return;
                    }
                    {
                        const std::lock_guard lock(channel->mutex_);
                        // `closed` is left empty below, so entries of ended sessions are dropped
                        // here, when the next one opens.
                        std::erase_if(channel->sessions_,
                                      [](const auto& weak) { return weak.expired(); });
                        channel->sessions_.push_back(session);
                    }
                    // Asked after the session is listed, so a move refused in between is told to
                    // it too.
                    if (const std::optional<std::string> reason = channel->refusal()) {
                        session->sendText(refusalMessage(*reason));
                    }
                },
            .text =
                [weakChannel](WebSocketSession& session, std::string_view text) {
                    const std::shared_ptr<PointerChannel> channel = weakChannel.lock();
                    if (!channel) {
                        session.close(1001, "receiver gone");
                        return;
                    }
                    if (!channel->takeMessage(text)) {
                        session.close(kWebSocketInvalidPayload, "not a move");
                    }
                },
            .closed = {},
        });
}

bool PointerChannel::takeMessage(std::string_view text) {
    // With false as the third argument, bad JSON comes back as a discarded value instead of an
    // exception.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    const std::optional<double> dx = numberMember(json, "dx");
    const std::optional<double> dy = numberMember(json, "dy");
    const std::optional<double> ms = numberMember(json, "ms");
    // A move needs all three numbers: {"dx":3,"dy":0} is refused for want of "ms", and so is
    // "dx":"3", a string.
    if (!dx || !dy || !ms) return false;
    bool post = false;
    {
        const std::lock_guard lock(mutex_);
        motion_.add({.dx = *dx, .dy = *dy, .intervalMs = *ms});
        // If three moves come before the task runs, the first posts it and the other two only add
        // to the motion.
        post = !dispatchPending_;
        dispatchPending_ = true;
    }
    // Posted after unlocking, since `dispatch` takes the same mutex.
    if (post) postDispatch();
    return true;
}

void PointerChannel::postDispatch() {
    mainThread_.post([weakChannel = weak_from_this()] {
        if (const std::shared_ptr<PointerChannel> channel = weakChannel.lock()) {
            channel->dispatch();
        }
    });
}

void PointerChannel::dispatch() {
    std::optional<PointerMotion::Step> step;
    {
        const std::lock_guard lock(mutex_);
        step = motion_.take();
        // Cleared under the same lock as the take: otherwise a move added between the two would
        // see a task pending and wait with none to fetch it.
        dispatchPending_ = false;
    }
    if (!step || !pointer_.move) return;
    if (pointer_.move(step->dx, step->dy) == PressOutcome::Sent) return;
    // The pointer may have become movable again since the failed move, leaving `refusal` with no
    // reason; the fixed text then stands in.
    tellRefusal(refusal().value_or(std::string(kNoPointerReason)));
}

void PointerChannel::tellRefusal(const std::string& reason) {
    std::vector<std::shared_ptr<WebSocketSession>> open;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& weak : sessions_) {
            // The strong pointers keep each session alive until its message is sent, while the
            // lock is held only for this copy and not during the sends.
            if (auto session = weak.lock()) open.push_back(std::move(session));
        }
    }
    const std::string message = refusalMessage(reason);
    for (const auto& session : open) session->sendText(message);
}

}  // namespace lecternix
