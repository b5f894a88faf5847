#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "product/platform_texts.h"
#include "product/product_facts.h"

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

// What the router made of one request: the whole answer, or an accepted command, whose answer
// waits for its dispatch (`handOverCommand`).
struct RoutedRequest {
    std::string response;            // empty exactly when `command` is set
    std::optional<Command> command;  // the accepted command
};

// The LAN receiver: access token, request router, connection handling and listener.
// Shared by reference (std::shared_ptr); every handler it gives to the platform holds only a
// std::weak_ptr to it and does nothing once it is gone.
//
// Threads: `token` never changes after construction and is read from any thread; `port` is
// written on worker threads and read whole from the main thread; `keyProfile` is written on the
// main thread and read whole on worker threads; `onCommand` is written and called on the main
// thread only; `directDispatch` is written on the main thread before `start` and called on
// worker threads. Accepted commands wait in one bounded queue (guarded by a mutex). While the
// direct dispatcher is available, a command that finds no dispatch under way is pressed on the
// worker it arrived on; otherwise, and for what arrives while that press is under way, one
// posted task takes every command queued so far to the main thread and dispatches them
// together.
class LanHttpServer : public std::enable_shared_from_this<LanHttpServer> {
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
    using StartCompletion = std::function<void(std::uint16_t port)>;
    // The first and the last port tried, when none of them could be bound.
    using NoFreePortHandler = std::function<void(std::uint16_t firstPort, std::uint16_t lastPort)>;

    static constexpr std::uint16_t kDefaultPort = kProductDefaultPort;
    static constexpr int kFurtherPortAttempts = kProductFurtherPortAttempts;
    // The highest preferred port whose whole range of attempts stays within 65535.
    static constexpr std::uint16_t kHighestPreferredPort = 65535 - kFurtherPortAttempts;
    static constexpr std::size_t kMaxRequestBytes = 16384;
    // A connection whose request has not been read by then is closed without an answer, so
    // idle connections cannot pile up until the process runs out of descriptors.
    static constexpr std::chrono::milliseconds kReadTimeout{10000};
    // A command not dispatched within this bound (a stalled desktop) is dropped, never pressed
    // later, and answered with `kReceiverBusyReason`.
    static constexpr std::chrono::milliseconds kDispatchBound{1000};
    // At most this many commands wait for the main thread; one more is answered at once with
    // `kQueueFullReason`.
    static constexpr std::size_t kCommandQueueLimit = 128;
    // The reasons of the answers to commands that were not dispatched.
    static constexpr std::string_view kReceiverBusyReason = "receiver busy";
    static constexpr std::string_view kQueueFullReason = "receiver busy: too many commands waiting";
    static constexpr std::string_view kNotReadyReason = "receiver not ready";

    // Draws the token; cannot fail. Always create the server with std::make_shared: command
    // hand-overs reach it through weak_from_this() and are dropped for a server not so owned.
    // `mainThread` and `trust` must outlive the server. `network` is needed only by `start`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                  NetworkStack* network = nullptr);
    // As above, with connections closed when their read has not completed within `readTimeout`
    // (more than zero) instead of `kReadTimeout`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust, NetworkStack* network,
                  std::chrono::milliseconds readTimeout);
    // Cancels the current listener, so a server that is gone no longer holds its port.
    ~LanHttpServer();
    LanHttpServer(const LanHttpServer&) = delete;
    LanHttpServer& operator=(const LanHttpServer&) = delete;

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_.load(); }
    void setPort(std::uint16_t port) { port_.store(port); }
    // The key profile the status route reports as "keys"; the dispatcher's, kept in step by it.
    KeyProfile keyProfile() const { return keyProfile_.load(); }
    void setKeyProfile(KeyProfile profile) { keyProfile_.store(profile); }
    const CommandCallback& onCommand() const { return onCommand_; }
    void setOnCommand(CommandCallback callback) { onCommand_ = std::move(callback); }
    // Main thread, before `start`.
    void setDirectDispatch(DirectDispatch dispatch) { directDispatch_ = std::move(dispatch); }

    // The complete response text for one request text, or the accepted command whose answer
    // follows its dispatch. Never fails; safe on several threads at once; hands nothing over.
    RoutedRequest routeRequest(std::string_view request) const;

    // Any thread. Queues `command`, and dispatches it (see the class comment) on this thread
    // through `directDispatch` while that is available, else through `onCommand` on the main
    // thread; no command overtakes one queued before it. Answers `reply` once it has been
    // dispatched: with its outcome, or with a reason when it was not dispatched (the queue full,
    // no callback). The bound on waiting is the caller's (see CommandReply). A server
    // that goes drops what is queued unanswered.
    void handOverCommand(Command command, std::shared_ptr<CommandReply> reply);

    // The whole answer to an accepted command: {"ok":true,"cmd":"next","pressed":true}, or
    // "pressed":false with "reason"; "window" added when `window` is given. Texts are escaped
    // for JSON and bytes that are not UTF-8 dropped.
    static std::string commandResponse(Command command, const DispatchOutcome& outcome,
                                       const std::optional<std::string>& window);

    // Main thread. Binds `preferredPort` or one of the next six ports; `completion` runs on the
    // main thread with the bound port each time a listener becomes ready. `noFreePort`, when
    // given, runs on the main thread once the last port could not be bound either.
    void start(std::uint16_t preferredPort, StartCompletion completion,
               NoFreePortHandler noFreePort = {});

    // Serves one accepted connection: reads until the head is complete (CRLF CRLF) and, when it
    // has a valid Content-Length, until the body has come, at most `kMaxRequestBytes` within the
    // read time-out; then one answer, then close.
    void handleConnection(std::shared_ptr<NetworkConnection> connection);

    // The handset page served for GET of "/", with this platform's texts.
    static std::string_view mobileHandsetHtml();
    // The handset page with the top bar and status line of `texts`.
    static std::string handsetPageFor(const PlatformTexts& texts);

    // The IPv4 address phones should use, or "127.0.0.1" when none qualifies.
    static std::string primaryLanIPv4();
    // As `primaryLanIPv4`, but none when the machine's interfaces or routes could not be read
    // (out of descriptors, say), so that a caller can keep the address it has.
    static std::optional<std::string> readPrimaryLanIPv4();

private:
    void tryBind(std::uint16_t port, int attemptsLeft, StartCompletion completion);
    // Posts `noFreePort_` with the range that ended at `lastPort` with `attemptsLeft` unused.
    void reportNoFreePort(std::uint16_t lastPort, int attemptsLeft);
    static std::string httpResponse(std::string_view status, std::string_view contentType,
                                    std::string_view body);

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
    Dispatchable claimDispatchable(std::vector<QueuedCommand> taken) const;
    static void answerDispatched(const Dispatchable& dispatched, const DispatchReport& report);
    void postDispatch();
    // Main thread: dispatches every command queued so far, together.
    void dispatchQueued();
    // The calling worker: dispatches what is queued (its own command and any queued before it
    // took them) through `directDispatch_`, then hands what arrived meanwhile to the main thread.
    void dispatchHere();

    std::shared_ptr<NetworkListener> listener_;
    std::atomic<std::uint16_t> port_{kDefaultPort};
    std::atomic<KeyProfile> keyProfile_{KeyProfile::Arrows};
    const std::string token_;
    CommandCallback onCommand_;
    DirectDispatch directDispatch_;
    NoFreePortHandler noFreePort_;  // set by `start` on the main thread, read only there

    std::mutex queueMutex_;
    std::vector<QueuedCommand> queued_;  // guarded by queueMutex_
    // Guarded by queueMutex_: a dispatch task is on its way, or a worker dispatches.
    bool dispatchUnderWay_ = false;
    int mainDispatches_ = 0;  // guarded by queueMutex_: main-thread dispatches under way

    MainThreadExecutor& mainThread_;
    TrustQuery& trust_;
    NetworkStack* network_;
    std::chrono::milliseconds readTimeout_ = kReadTimeout;
};

// Draws an access token: 8 characters, each uniform over "abcdefghjkmnpqrstuvwxyz23456789".
std::string drawAccessToken();

}  // namespace lecternix
