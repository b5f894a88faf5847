#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/command.h"
#include "lan/command_queue.h"
#include "lan/lan_address.h"
#include "lan/pointer_channel.h"
#include "lan/request_router.h"
#include "lan/slide_snapshot.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "product/product_facts.h"

namespace lecternix {

class PortBinder;

// The LAN receiver, put together from one part per job: the port binder (port_binder.h) binds
// the listener and hands over each accepted connection; the connection (lan_connection.h) reads
// one request, asks the router (request_router.h) for its answer and, for a command, hands it to
// the command queue (command_queue.h), which takes it to the keys and answers it; a request for
// the pointer route makes its connection a WebSocket of the pointer channel (pointer_channel.h).
// The server owns the parts and the key profile and slide they share, draws the access token,
// and keeps the bound port.
// Shared by reference (std::shared_ptr); every handler it gives to the platform holds only a
// std::weak_ptr to it and does nothing once it is gone.
//
// Threads: `token` never changes after construction and is read from any thread; `port` is
// written on worker threads and read whole from the main thread; `keyProfile` is written on the
// main thread and read whole on worker threads; the command queue's own comment says the rest.
class LanHttpServer : public std::enable_shared_from_this<LanHttpServer> {
public:
    using StartCompletion = std::function<void(std::uint16_t port)>;
    // The first and the last port tried, when none of them could be bound.
    using NoFreePortHandler = std::function<void(std::uint16_t firstPort, std::uint16_t lastPort)>;

    static constexpr std::uint16_t kDefaultPort = kProductDefaultPort;
    static constexpr int kFurtherPortAttempts = kProductFurtherPortAttempts;
    // The highest preferred port whose whole range of attempts stays within 65535.
    static constexpr std::uint16_t kHighestPreferredPort = 65535 - kFurtherPortAttempts;
    // A connection whose request has not been read by then is closed without an answer, so
    // idle connections cannot pile up until the process runs out of descriptors.
    static constexpr std::chrono::milliseconds kReadTimeout{10000};

    // Draws the token; cannot fail. Always create the server with std::make_shared: handlers
    // reach it through weak_from_this() and do nothing for a server not so owned. `mainThread`
    // and `trust` must outlive the server. `network` is needed only by `start`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                  NetworkStack* network = nullptr);
    // As above, with connections closed when their read has not completed within `readTimeout`
    // (more than zero) instead of `kReadTimeout`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust, NetworkStack* network,
                  std::chrono::milliseconds readTimeout);
    // Cancels the current listener (through the port binder), so a server that is gone no
    // longer holds its port, and drops the commands still queued unanswered.
    ~LanHttpServer();
    LanHttpServer(const LanHttpServer&) = delete;
    LanHttpServer& operator=(const LanHttpServer&) = delete;

    const std::string& token() const { return router_.token(); }
    std::uint16_t port() const { return port_.load(); }
    void setPort(std::uint16_t port) { port_.store(port); }
    // The key profile the status route reports as "keys" and the direct dispatcher presses
    // with; the dispatcher's, kept in step by it.
    KeyProfile keyProfile() const { return keyProfile_.load(); }
    void setKeyProfile(KeyProfile profile) { keyProfile_.store(profile); }

    // The routes, for one request text at a time.
    const RequestRouter& router() const { return router_; }
    // Where accepted commands wait for their dispatch.
    CommandQueue& commands() { return *commands_; }
    // The queue's dispatchers (see CommandQueue): the main thread's, and, set before `start`,
    // the worker's.
    const CommandQueue::CommandCallback& onCommand() const { return commands_->onCommand(); }
    void setOnCommand(CommandQueue::CommandCallback callback) {
        commands_->setOnCommand(std::move(callback));
    }
    void setDirectDispatch(CommandQueue::DirectDispatch dispatch) {
        commands_->setDirectDispatch(std::move(dispatch));
    }
    // Main thread, before `start`: runs on the main thread after each dispatch of commands, with
    // at most one run pending for the dispatches on the workers.
    void setAfterDispatch(std::function<void()> afterDispatch) {
        commands_->setAfterDispatch(std::move(afterDispatch));
    }
    // Main thread: whether `afterDispatch` runs at all from now on (at first it does); off, a
    // press wakes the main thread for nothing else.
    void setAfterDispatchWanted(bool wanted) { commands_->setAfterDispatchWanted(wanted); }
    // Main thread, before `start`: runs on the main thread after status reads (`/api/lan-info`
    // with the right token), at most one run pending at a time, so a phone's checks never queue
    // more than one task.
    void setAfterStatusRead(std::function<void()> afterStatusRead) {
        afterStatusRead_ = std::move(afterStatusRead);
    }
    // Main thread, before `start`: what moves the pointer (see PointerChannel); none set, the
    // pointer route tells every phone that the pointer cannot move.
    void setPointer(PointerChannel::Pointer pointer) { pointer_->setPointer(std::move(pointer)); }
    PointerChannel& pointer() { return *pointer_; }
    // Main thread: the slide the status route and the commands' answers report from now on;
    // none: they report no slide.
    void setSlide(std::optional<Slide> slide) { slide_.set(std::move(slide)); }

    // Main thread. Binds `preferredPort` or one of the next six ports; `completion` runs on the
    // main thread with the bound port each time a listener becomes ready. `noFreePort`, when
    // given, runs on the main thread once the last port could not be bound either.
    void start(std::uint16_t preferredPort, StartCompletion completion,
               NoFreePortHandler noFreePort = {});

    // Serves one accepted connection (serveConnection, lan_connection.h) with this server's
    // router, command queue and read time-out.
    void handleConnection(std::shared_ptr<NetworkConnection> connection);

    // The address phones reach this machine at, as lan_address.h finds it.
    static std::string primaryLanIPv4() { return lecternix::primaryLanIPv4(); }
    static std::optional<std::string> readPrimaryLanIPv4() {
        return lecternix::readPrimaryLanIPv4();
    }

private:
    std::atomic<std::uint16_t> port_{kDefaultPort};
    std::atomic<KeyProfile> keyProfile_{KeyProfile::Arrows};
    MainThreadExecutor& mainThread_;
    const std::chrono::milliseconds readTimeout_;
    SlideSnapshot slide_;
    std::function<void()> afterStatusRead_;
    // Called on the workers after a status read: posts `afterStatusRead_` unless one is pending.
    std::function<void()> statusRead_;
    std::atomic<bool> statusReadPending_{false};
    const std::shared_ptr<PointerChannel> pointer_;
    // Declared after what they read, and so destroyed first: the binder cancels the listener
    // before the queue and the router go.
    const RequestRouter router_;
    const std::shared_ptr<CommandQueue> commands_;
    const std::shared_ptr<PortBinder> binder_;
};

}  // namespace lecternix
