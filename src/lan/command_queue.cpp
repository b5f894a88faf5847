#include "lan/command_queue.h"

#include <utility>

#include "lan/lan_responses.h"

namespace lecternix {

CommandQueue::CommandQueue(MainThreadExecutor& mainThread,
                           const std::atomic<KeyProfile>& keyProfile, const SlideSnapshot& slide)
    : mainThread_(mainThread), keyProfile_(keyProfile), slide_(slide) {}

void CommandQueue::handOver(Command command, std::shared_ptr<CommandReply> reply) {
    bool queued = false;
    bool dispatchNow = false;
    bool mayDispatchHere = false;
    {
        const std::lock_guard lock(queueMutex_);
        if (queued_.size() < kCommandQueueLimit) {
            queued_.push_back({command, std::chrono::steady_clock::now(), reply});
            queued = true;
            dispatchNow = !dispatchUnderWay_;
            dispatchUnderWay_ = true;
            // Not while the main thread presses, which this press could overtake.
            mayDispatchHere = dispatchNow && mainDispatches_ == 0;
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
    // Commands that arrive while a dispatch is under way wait for it to take them next.
    if (!dispatchNow) return;
    if (mayDispatchHere && directDispatch_.available && directDispatch_.available()) {
        dispatchHere();
        return;
    }
    postDispatch();
}

void CommandQueue::postDispatch() {
    // One task takes every command queued until it runs; it holds only a weak reference.
    mainThread_.post([queue = weak_from_this()] {
        if (const std::shared_ptr<CommandQueue> alive = queue.lock()) alive->dispatchQueued();
    });
}

CommandQueue::Dispatchable CommandQueue::claimDispatchable(std::vector<QueuedCommand> taken) {
    const auto now = std::chrono::steady_clock::now();
    Dispatchable dispatchable;
    dispatchable.commands.reserve(taken.size());
    dispatchable.replies.reserve(taken.size());
    for (QueuedCommand& queued : taken) {
        // A reply already claimed was answered "receiver busy" by its connection.
        if (!queued.reply->claim()) continue;
        if (now - queued.queuedAt >= kDispatchBound) {
            queued.reply->answer(commandResponse(
                queued.command, {.pressed = false, .reason = std::string(kReceiverBusyReason)},
                {}));
            continue;
        }
        dispatchable.commands.push_back(queued.command);
        dispatchable.replies.push_back(std::move(queued.reply));
    }
    return dispatchable;
}

void CommandQueue::answerDispatched(const Dispatchable& dispatched,
                                    const DispatchReport& report) const {
    const std::shared_ptr<const Slide> slide = slide_.get();
    for (std::size_t i = 0; i < dispatched.replies.size(); ++i) {
        const DispatchOutcome outcome =
            i < report.outcomes.size()
                ? report.outcomes[i]
                : DispatchOutcome{.pressed = false, .reason = std::string(kNotReadyReason)};
        dispatched.replies[i]->answer(
            commandResponse(dispatched.commands[i], outcome, report.window, slide.get()));
    }
}

void CommandQueue::dispatchHere() {
    // The dispatch stays marked as under way until it has answered, so that commands arriving
    // meanwhile queue behind it; they then go to the main thread together, which keeps this
    // worker free for its connections while a burst is pressed.
    std::vector<QueuedCommand> taken;
    {
        const std::lock_guard lock(queueMutex_);
        std::swap(queued_, taken);
    }
    const Dispatchable dispatchable = claimDispatchable(std::move(taken));
    if (!dispatchable.commands.empty()) {
        answerDispatched(dispatchable,
                         directDispatch_.dispatch(dispatchable.commands, keyProfile_.load()));
        postAfterDispatch();
    }
    {
        const std::lock_guard lock(queueMutex_);
        if (queued_.empty()) {
            dispatchUnderWay_ = false;
            return;
        }
    }
    postDispatch();
}

void CommandQueue::postAfterDispatch() {
    // At most one run pending: a burst of presses here has the slide asked again once.
    if (!afterDispatch_ || !afterDispatchWanted_.load() || afterDispatchPending_.exchange(true)) {
        return;
    }
    mainThread_.post([queue = weak_from_this()] {
        const std::shared_ptr<CommandQueue> alive = queue.lock();
        if (!alive) return;
        alive->afterDispatchPending_.store(false);
        if (alive->afterDispatch_ && alive->afterDispatchWanted_.load()) alive->afterDispatch_();
    });
}

void CommandQueue::dispatchQueued() {
    // Taken out whole, so that a dispatch that runs the event loop (a nested one) and so another
    // of these tasks meets a queue of its own.
    std::vector<QueuedCommand> taken;
    {
        const std::lock_guard lock(queueMutex_);
        std::swap(queued_, taken);
        dispatchUnderWay_ = false;
        ++mainDispatches_;
    }
    const Dispatchable dispatchable = claimDispatchable(std::move(taken));
    if (!dispatchable.commands.empty()) {
        DispatchReport report;
        // The callback is copied first so that it may replace itself while running.
        if (const CommandCallback callback = onCommand_) report = callback(dispatchable.commands);
        answerDispatched(dispatchable, report);
        if (const std::function<void()> after = afterDispatch_;
            after && afterDispatchWanted_.load()) {
            after();
        }
    }
    const std::lock_guard lock(queueMutex_);
    --mainDispatches_;
}

}  // namespace lecternix
