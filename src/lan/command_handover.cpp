#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lan/lan_http_server.h"

namespace lecternix {

void LanHttpServer::handOverCommand(Command command, std::shared_ptr<CommandReply> reply) {
    if (directDispatch_) {
        bool waiting = false;
        {
            const std::lock_guard lock(queueMutex_);
            waiting = !queued_.empty();
        }
        if (!waiting) {
            if (std::optional<DispatchReport> report =
                    directDispatch_(std::span(&command, 1), keyProfile_.load())) {
                const DispatchOutcome outcome =
                    report->outcomes.empty()
                        ? DispatchOutcome{.pressed = false, .reason = std::string(kNotReadyReason)}
                        : report->outcomes.front();
                if (reply->claim()) reply->answer(commandResponse(command, outcome, report->window));
                return;
            }
        }
    }
    bool queued = false;
    bool postDispatch = false;
    {
        const std::lock_guard lock(queueMutex_);
        if (queued_.size() < kCommandQueueLimit) {
            queued_.push_back({command, std::chrono::steady_clock::now(), reply});
            queued = true;
            postDispatch = !dispatchPosted_;
            dispatchPosted_ = true;
        }
    }
    if (!queued) {
        // Over the bound: refused at once, so a flood never grows the queue.
        if (reply->claim()) {
            reply->answer(commandResponse(
                command, {.pressed = false, .reason = std::string(kQueueFullReason)}, {}));
        }
        return;
    }
    if (!postDispatch) return;
    // One task takes every command queued until it runs; it holds only a weak reference.
    mainThread_.post([server = weak_from_this()] {
        if (const std::shared_ptr<LanHttpServer> alive = server.lock()) alive->dispatchQueued();
    });
}

void LanHttpServer::dispatchQueued() {
    // Taken out whole, so that a dispatch that runs the event loop (a nested one) and so another
    // of these tasks meets a queue of its own.
    std::vector<QueuedCommand> dispatching;
    {
        const std::lock_guard lock(queueMutex_);
        std::swap(queued_, dispatching);
        dispatchPosted_ = false;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Command> commands;
    std::vector<CommandReply*> replies;
    commands.reserve(dispatching.size());
    replies.reserve(dispatching.size());
    for (const QueuedCommand& queued : dispatching) {
        // A reply already claimed was answered "receiver busy" by its connection.
        if (!queued.reply->claim()) continue;
        if (now - queued.queuedAt >= kDispatchBound) {
            queued.reply->answer(commandResponse(
                queued.command, {.pressed = false, .reason = std::string(kReceiverBusyReason)},
                {}));
            continue;
        }
        commands.push_back(queued.command);
        replies.push_back(queued.reply.get());
    }
    if (!commands.empty()) {
        DispatchReport report;
        // The callback is copied first so that it may replace itself while running.
        if (const CommandCallback callback = onCommand_) report = callback(commands);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const DispatchOutcome outcome =
                i < report.outcomes.size()
                    ? report.outcomes[i]
                    : DispatchOutcome{.pressed = false, .reason = std::string(kNotReadyReason)};
            replies[i]->answer(commandResponse(commands[i], outcome, report.window));
        }
    }
}

}  // namespace lecternix
