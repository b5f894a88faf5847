#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.h"
#include "lan/slide_snapshot.h"
#include "platform/main_thread.h"

namespace lecternix {

// What the main thread made of commands dispatched together: one outcome per command, in order,
// and the title of the window that had the keyboard focus afterwards (any bytes), none where the
// desktop does not tell it.
struct DispatchReport {
    std::vector<DispatchOutcome> outcomes;
    std::optional<std::string> window;
};

// The way back to the client of one accepted command. Two sides race to answer it: the dispatcher
// (the main thread, or the worker that presses it), which claims it before pressing the key, and
// the connection, which claims it when the dispatch bound has passed. Only the side whose claim
// wins answers, so a command is answered once and never pressed after its client was told
// "receiver busy".
class CommandReply {
public:
    virtual ~CommandReply() = default;

    // Any thread. True for the first caller only.
    bool claim() { return !claimed_.exchange(true); }

    // Called once, by the claim's winner, from the main thread or a worker: sends `response`,
    // the whole answer.
    virtual void answer(std::string response) = 0;

private:
    std::atomic<bool> claimed_{false};
};

// The LAN server's accepted commands on their way to the keys: one bounded queue (guarded by a
// mutex) between the workers the commands arrive on and the dispatcher that presses them. While
// the direct dispatcher is available, a command that finds no dispatch under way is pressed on
// the worker it arrived on; otherwise, and for what arrives while that press is under way, one
// posted task takes every command queued so far to the main thread and dispatches them together.
// No command overtakes one queued before it. Shared by reference (std::shared_ptr): a posted task
// holds only a std::weak_ptr to it, and a queue that goes drops what it holds unanswered.
//
// The answers of dispatched commands carry the slide published when they are answered; after
// each dispatch, once its commands are answered, `afterDispatch` runs on the main thread (to ask
// the slide show programs again).
//
// Threads: `onCommand` is written and called on the main thread only; `directDispatch` and
// `afterDispatch` are written on the main thread before the first command, `directDispatch` is
// called on worker threads; `handOver` may come on any thread.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    // Dispatches `commands` (in order) and reports what became of each.
    using CommandCallback = std::function<DispatchReport(std::span<const Command> commands)>;
    // Dispatching on the worker a command arrived on, instead of the main thread.
    struct DirectDispatch {
        // Any thread: whether `dispatch` may be used now.
        std::function<bool()> available;
        // Any thread, one call at a time: dispatches `commands` (in order) with the keys of
        // `profile` on the calling thread and reports what became of each.
        std::function<DispatchReport(std::span<const Command> commands, KeyProfile profile)>
            dispatch;
    };

    // A command not dispatched within this bound (a stalled desktop) is dropped, never pressed
    // later, and answered with `kReceiverBusyReason`.
    static constexpr std::chrono::milliseconds kDispatchBound{1000};
    // At most this many commands wait; one more is answered at once with `kQueueFullReason`.
    static constexpr std::size_t kCommandQueueLimit = 128;
    // The reasons of the answers to commands that were not dispatched.
    static constexpr std::string_view kReceiverBusyReason = "receiver busy";
    static constexpr std::string_view kQueueFullReason = "receiver busy: too many commands waiting";
    static constexpr std::string_view kNotReadyReason = "receiver not ready";

    // Always made with std::make_shared: posted dispatches reach it through weak_from_this().
    // `mainThread`, `keyProfile` (the profile the direct dispatcher presses with) and `slide` must
    // outlive the queue.
    CommandQueue(MainThreadExecutor& mainThread, const std::atomic<KeyProfile>& keyProfile,
                 const SlideSnapshot& slide);
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    const CommandCallback& onCommand() const { return onCommand_; }
    void setOnCommand(CommandCallback callback) { onCommand_ = std::move(callback); }
    // Main thread, before the first command.
    void setDirectDispatch(DirectDispatch dispatch) { directDispatch_ = std::move(dispatch); }
    // Main thread, before the first command.
    void setAfterDispatch(std::function<void()> afterDispatch) {
        afterDispatch_ = std::move(afterDispatch);
    }
    // Any thread: whether `afterDispatch` runs at all from now on (at first it does).
    void setAfterDispatchWanted(bool wanted) { afterDispatchWanted_.store(wanted); }

    // Any thread. Queues `command`, and dispatches it (see the class comment) on this thread
    // through `directDispatch` while that is available, else through `onCommand` on the main
    // thread. Answers `reply` once it has been dispatched: with its outcome, or with a reason
    // when it was not dispatched (the queue full, no callback). The bound on waiting is the
    // caller's (see CommandReply).
    void handOver(Command command, std::shared_ptr<CommandReply> reply);

private:
    struct QueuedCommand {
        Command command;
        std::chrono::steady_clock::time_point queuedAt;
        std::shared_ptr<CommandReply> reply;
    };
    // The commands taken from the queue whose replies this side claimed, in order; the others
    // are answered or left to their connection.
    struct Dispatchable {
        std::vector<Command> commands;
        std::vector<std::shared_ptr<CommandReply>> replies;
    };
    static Dispatchable claimDispatchable(std::vector<QueuedCommand> taken);
    void answerDispatched(const Dispatchable& dispatched, const DispatchReport& report) const;
    // Runs `afterDispatch` on the main thread, from a worker.
    void postAfterDispatch();
    void postDispatch();
    // Main thread: dispatches every command queued so far, together.
    void dispatchQueued();
    // The calling worker: dispatches what is queued (its own command and any queued before it
    // took them) through `directDispatch_`, then hands what arrived meanwhile to the main thread.
    void dispatchHere();

    MainThreadExecutor& mainThread_;
    const std::atomic<KeyProfile>& keyProfile_;
    const SlideSnapshot& slide_;
    CommandCallback onCommand_;
    DirectDispatch directDispatch_;
    std::function<void()> afterDispatch_;
    std::atomic<bool> afterDispatchWanted_{true};
    // A run of `afterDispatch_` posted by a worker and not yet begun.
    std::atomic<bool> afterDispatchPending_{false};

    std::mutex queueMutex_;
    std::vector<QueuedCommand> queued_;  // guarded by queueMutex_
    // Guarded by queueMutex_: a dispatch task is on its way, or a worker dispatches.
    bool dispatchUnderWay_ = false;
    int mainDispatches_ = 0;  // guarded by queueMutex_: main-thread dispatches under way
};

}  // namespace lecternix
