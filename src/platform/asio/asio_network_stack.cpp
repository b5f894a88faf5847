// How accepting works.
//
// The stack is a pool of workers, each an io_context run by one thread. A listener binds one
// socket on one worker, its home, and only home registers that socket with its reactor: it waits
// for the socket to become readable, then takes a turn of accepting with accept4 itself (not
// Asio's accept), so the worker that serves a connection is chosen after the connection has
// been accepted. Home serves a connection itself when it came alone (the next accept found none
// waiting) and home serves no other, which spares a lone tap the wake-up of a second thread;
// such a connection's request, when it has come, is answered within the turn. Otherwise the
// connection goes to the worker serving the fewest. Whether home serves none is no guide on its
// own: a connection served here is often over before the next is accepted, and under load home
// would keep them all. A connection's descriptor joins its worker's reactor only when one of its
// operations has to wait (AsioConnection says why).
//
// A turn takes at most kAcceptsPerTurn connections. A turn that takes them all most likely left
// more waiting, so it asks the least busy other worker (a helper) to take a turn too, on a
// descriptor of its own for the same socket (a dup, never registered with the helper's reactor,
// which would wake every worker at every connection); the helper serves what it takes and asks
// the next in the same way. So under load the accepting spreads over the workers, while only
// home waits when all is quiet. No SO_REUSEPORT: two receivers must never share a port.
//
// Home's wait is edge-triggered (Asio registers sockets with EPOLLET), and a turn may end with
// connections still in the backlog, which bring no new edge. What keeps them from being missed
// is that Asio, starting a wait on a descriptor with no operation queued, re-arms it with
// EPOLL_CTL_MOD (epoll_reactor::start_op, Boost 1.74), and the kernel then reports a socket that
// is readable already. So home starts a fresh wait after every turn rather than accepting on
// until EAGAIN.
//
// Each worker's accepting state (its descriptor, whether it has been closed) is touched on that
// worker's thread only: home duplicates the bound socket and posts each duplicate to its helper,
// which keeps it unless the listener has been closed meanwhile; closing posts to every worker in
// the same way. The handlers are guarded by a mutex because they are set and dropped from
// other threads.
#include "platform/asio/asio_network_stack.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace lecternix {

namespace asio = boost::asio;

namespace {

using asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Acceptor = tcp::acceptor::rebind_executor<Executor>::other;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// How long the listener pauses accepting when the process is short of descriptors or memory;
// accepting again at once would only spin on the same error.
constexpr std::chrono::milliseconds kAcceptPauseOnShortage{100};

// After the answer, unread input from the peer is discarded for at most this long and this
// many bytes while waiting for the peer to close.
constexpr std::chrono::milliseconds kDrainTimeout{2000};
constexpr std::size_t kMaxDrainBytes = 65536;

// A request's bytes, read at once where they have come by the time they are asked for.
constexpr std::size_t kReadBufferBytes = 16384;

// Asio reports the errno value of a failed system call in Boost's system category (not the
// standard library's), so that is the category to compare with. The mapping to a portable
// condition is left alone: under UBSan, Boost 1.74's generic category fails the vptr check.
bool isErrno(const ErrorCode& error, std::initializer_list<int> values) {
    return error.category() == boost::system::system_category() &&
           std::find(values.begin(), values.end(), error.value()) != values.end();
}

// A non-blocking call that found nothing to do yet; EINTR is taken alike, the wait retries it.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Errors of one pending connection that accept(2) passes on; the next accept may well succeed.
bool isConnectionAcceptError(const ErrorCode& error) {
    return isErrno(error, {ECONNABORTED, EINTR, EAGAIN, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN,
                           ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH});
}

bool isResourceShortage(const ErrorCode& error) {
    return isErrno(error, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

// Errors that say the machine has no usable IPv6, so an IPv4 socket is the way to listen.
bool isMissingIPv6(const ErrorCode& error) {
    return isErrno(error, {EAFNOSUPPORT, EPROTONOSUPPORT, EADDRNOTAVAIL});
}

}  // namespace

// One io_context with the one thread that runs it, and the count of connections it serves. The
// scheduler and the shutdown of an execution context are exposed so that the stack can stop
// every worker before any context is destroyed: a handler queued on one context may hold a
// socket of another.
class AsioWorker : public asio::io_context {
public:
    AsioWorker() : asio::io_context(1) {
        // A timer made and dropped here brings up the worker's reactor (its epoll, event and
        // timer descriptors) now, not with its first connection, which may come only once the
        // process has run out of descriptors.
        { Timer{get_executor()}; }
        thread_ = std::thread([this] {
            // Handlers do not throw; should one do so all the same, the worker carries on.
            for (;;) {
                try {
                    run();
                    return;
                } catch (...) {
                }
            }
        });
    }

    void stopAndJoin() {
        work_.reset();
        stop();
        if (thread_.joinable()) thread_.join();
    }

    using asio::execution_context::shutdown;

    // Any thread; a hint only, as it may change the moment it has been read.
    unsigned connectionsServed() const { return connections_.load(std::memory_order_relaxed); }
    void connectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }

    // For reads that complete at once on this worker's thread; what they read is copied out
    // before anything else runs there. Made at the first such read, and not filled in advance:
    // a worker's buffer counts towards the process's memory only once a read has used it.
    std::span<char> readBuffer() {
        if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
        return {readBuffer_.get(), kReadBufferBytes};
    }

private:
    std::unique_ptr<char[]> readBuffer_;  // on this worker's thread only
    asio::executor_work_guard<Executor> work_{get_executor()};
    std::thread thread_;
    std::atomic<unsigned> connections_{0};
};

namespace {

// A descriptor owned alone; closed when it goes.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    ~OwnedDescriptor() { reset(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

namespace websocket = boost::beast::websocket;

// A connection upgraded to a WebSocket: Beast's stream over the connection's socket, on the same
// worker, so every handler still runs on that one thread and calls from others are posted there.
// One read is always pending until the session closes; messages to send wait in order behind the
// one being written. Pending operations hold the session through shared_from_this; `owner` keeps
// the upgraded connection (and so its place in its worker's count) for as long.
class AsioWebSocket final : public WebSocketSession,
                            public std::enable_shared_from_this<AsioWebSocket> {
public:
    AsioWebSocket(Socket socket, std::shared_ptr<const void> owner, const WebSocketOptions& options,
                  WebSocketHandlers handlers)
        : stream_(std::move(socket)), owner_(std::move(owner)), handlers_(std::move(handlers)) {
        stream_.read_message_max(options.maxMessageBytes);
        stream_.set_option(websocket::stream_base::timeout{
            .handshake_timeout = options.handshakeTimeout,
            .idle_timeout = options.idleTimeout,
            .keep_alive_pings = true,
        });
    }

    // On the worker: answers the upgrade in `request`, then reads.
    void start(std::string request) {
        // Beast copies the request's bytes before async_accept returns.
        stream_.async_accept(asio::buffer(request),
                             [self = shared_from_this()](const ErrorCode& error) {
                                 if (error) {
                                     self->finish();
                                     return;
                                 }
                                 if (self->handlers_.opened) self->handlers_.opened(self);
                                 if (!self->closing_) self->read();
                             });
    }

    void sendText(std::string text) override {
        asio::dispatch(stream_.get_executor(),
                       [self = shared_from_this(), text = std::move(text)]() mutable {
                           if (self->closing_ || self->finished_) return;
                           self->outgoing_.push_back(std::move(text));
                           if (self->outgoing_.size() == 1) self->writeNext();
                       });
    }

    void close(std::uint16_t code, std::string reason) override {
        asio::dispatch(
            stream_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
                if (self->closing_ || self->finished_) return;
                self->closing_ = true;
                self->stream_.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self](const ErrorCode&) { self->finish(); });
            });
    }

private:
    void read() {
        stream_.async_read(
            incoming_, [self = shared_from_this()](const ErrorCode& error, std::size_t) {
                // A protocol error, a message too big or text that is not UTF-8 has had Beast send
                // its close frame (1002, 1009, 1007) already; a close from the peer was answered.
                if (error) {
                    self->finish();
                    return;
                }
                if (self->closing_) return;
                if (self->stream_.got_binary()) {
                    self->incoming_.clear();
                    self->close(kWebSocketUnsupportedData, "text messages only");
                    return;
                }
                const std::string text = boost::beast::buffers_to_string(self->incoming_.data());
                self->incoming_.clear();
                if (self->handlers_.text) self->handlers_.text(*self, text);
                if (!self->closing_) self->read();
            });
    }

    void writeNext() {
        stream_.text(true);
        stream_.async_write(asio::buffer(outgoing_.front()),
                            [self = shared_from_this()](const ErrorCode& error, std::size_t) {
                                self->outgoing_.pop_front();
                                if (error) {
                                    self->outgoing_.clear();
                                    return;
                                }
                                if (!self->outgoing_.empty()) self->writeNext();
                            });
    }

    // Once, from whichever operation ends the session first; the socket is closed here when
    // Beast has not closed it.
    void finish() {
        if (finished_) return;
        finished_ = true;
        closing_ = true;
        ErrorCode ignored;
        boost::beast::get_lowest_layer(stream_).close(ignored);
        if (handlers_.closed) handlers_.closed();
        handlers_ = {};
    }

    websocket::stream<Socket> stream_;
    std::shared_ptr<const void> owner_;
    WebSocketHandlers handlers_;
    boost::beast::flat_buffer incoming_;
    std::deque<std::string> outgoing_;  // the front one is being written
    bool closing_ = false;   // a close was started (by either side): nothing more is delivered
    bool finished_ = false;  // `closed` has been called
};

// One accepted connection. Its descriptor, socket and timers belong to one worker's io_context,
// whose one thread runs every handler of the connection; calls from other threads are posted
// there. Pending operations hold the connection through shared_from_this. It counts among its
// worker's connections from construction to destruction.
//
// Most connections bring a request that has come by the time it is read and take an answer that
// fits the socket's send buffer. So the descriptor (non-blocking from accept4) is read, written
// and closed with plain system calls, and only an operation that has to wait hands it to Asio's
// socket, which registers it with the worker's reactor. A connection that never waits spares the
// registration, its removal at the close and the switch to non-blocking mode that Asio makes.
class AsioConnection final : public NetworkConnection,
                             public std::enable_shared_from_this<AsioConnection> {
public:
    // `firstReadInline`: the first read, when its bytes are there, calls its handler at once
    // instead of posting it; for a connection served where nothing else waits to be done.
    AsioConnection(OwnedDescriptor descriptor, tcp protocol, AsioWorker& worker,
                   bool firstReadInline)
        : descriptor_(std::move(descriptor)),
          protocol_(protocol),
          socket_(worker.get_executor()),
          timer_(worker.get_executor()),
          laterTimer_(worker.get_executor()),
          worker_(worker),
          firstReadInline_(firstReadInline) {
        worker_.connectionOpened();
    }
    ~AsioConnection() override { worker_.connectionClosed(); }
    AsioConnection(const AsioConnection&) = delete;
    AsioConnection& operator=(const AsioConnection&) = delete;

    void receive(std::size_t maxLength, std::chrono::milliseconds timeout,
                 std::function<void(ReceiveStatus, std::string)> handler) override {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this(), maxLength, timeout,
                                                handler = std::move(handler)]() mutable {
            self->startRead(maxLength, timeout, std::move(handler));
        });
    }

    void send(std::string bytes, std::function<void()> completion) override {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes),
                                                completion = std::move(completion)]() mutable {
            self->startWrite(std::move(bytes), std::move(completion));
        });
    }

    void runAfter(std::chrono::milliseconds delay, std::function<void()> handler) override {
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), delay, handler = std::move(handler)]() mutable {
                           if (!self->isOpen()) return;
                           self->laterTimer_.expires_after(delay);
                           self->laterTimer_.async_wait(
                               [self, handler = std::move(handler)](const ErrorCode& error) {
                                   // An expiry already queued when the close came is dropped too.
                                   if (!error && self->isOpen()) handler();
                               });
                       });
    }

    void cancel() override {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    void upgradeToWebSocket(std::string request, WebSocketOptions options,
                            WebSocketHandlers handlers) override {
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), request = std::move(request), options,
                        handlers = std::move(handlers)]() mutable {
                           if (!self->isOpen() || !self->toReactor()) {
                               if (handlers.closed) handlers.closed();
                               return;
                           }
                           self->stopTimer();
                           self->laterTimer_.cancel();
                           // The socket leaves this connection, which stays only as the session's
                           // owner.
                           auto session = std::make_shared<AsioWebSocket>(
                               std::move(self->socket_), self, options, std::move(handlers));
                           session->start(std::move(request));
                       });
    }

private:
    bool isOpen() const { return descriptor_.valid() || socket_.is_open(); }
    int fd() { return descriptor_.valid() ? descriptor_.get() : socket_.native_handle(); }

    // Before an operation that waits: the descriptor goes to Asio's socket once. False, with the
    // connection closed, when Asio cannot take it.
    bool toReactor() {
        if (socket_.is_open()) return true;
        ErrorCode error;
        socket_.assign(protocol_, descriptor_.get(), error);
        if (error) {
            close();
            return false;
        }
        descriptor_.release();
        return true;
    }

    void startRead(std::size_t maxLength, std::chrono::milliseconds timeout,
                   std::function<void(ReceiveStatus, std::string)> handler) {
        if (!isOpen() || maxLength == 0) {
            handler(ReceiveStatus::Closed, {});
            return;
        }
        timeout_ = timeout;
        timedOut_ = false;
        // What has come is read at once; only a read that has to wait needs the timer.
        const bool readInline = std::exchange(firstReadInline_, false);
        const std::span<char> buffer = worker_.readBuffer();
        const ssize_t got = ::recv(fd(), buffer.data(), std::min(maxLength, buffer.size()), 0);
        if (got >= 0 || !wouldBlock(errno)) {
            std::string bytes(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (readInline) {
                deliverRead(handler, std::move(bytes));
                return;
            }
            // Posted, so that what the worker is doing (a turn of accepting) goes on first.
            asio::post(socket_.get_executor(),
                       [self = shared_from_this(), handler = std::move(handler),
                        bytes = std::move(bytes)]() mutable {
                           self->deliverRead(handler, std::move(bytes));
                       });
            return;
        }
        if (!toReactor()) {
            handler(ReceiveStatus::Closed, {});
            return;
        }
        armTimer(timeout_);
        incoming_ = std::make_unique_for_overwrite<char[]>(maxLength);
        socket_.async_read_some(asio::buffer(incoming_.get(), maxLength),
                                [self = shared_from_this(), handler = std::move(handler)](
                                    const ErrorCode&, std::size_t length) {
                                    self->stopTimer();
                                    std::string bytes(self->incoming_.get(), length);
                                    self->incoming_.reset();
                                    const ReceiveStatus status =
                                        length > 0        ? ReceiveStatus::Received
                                        : self->timedOut_ ? ReceiveStatus::TimedOut
                                                          : ReceiveStatus::Closed;
                                    handler(status, std::move(bytes));
                                });
    }

    // A close meanwhile ends a read done at once as it ends a pending one.
    void deliverRead(const std::function<void(ReceiveStatus, std::string)>& handler,
                     std::string bytes) {
        if (bytes.empty() || !isOpen()) {
            handler(ReceiveStatus::Closed, {});
        } else {
            handler(ReceiveStatus::Received, std::move(bytes));
        }
    }

    // A peer that stops reading would hold the connection open forever, so the send is bounded
    // by the time-out of the read before it (a send without a read has no bound).
    void startWrite(std::string bytes, std::function<void()> completion) {
        if (!isOpen()) {
            if (completion) completion();
            return;
        }
        // An answer nearly always fits the socket's send buffer: written here at once, it spares
        // the write operation, its timer and their completions a round through the worker's
        // queue. What does not fit goes out asynchronously.
        const ssize_t sent = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        const std::size_t written = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        if (written == bytes.size() || (sent < 0 && !wouldBlock(errno))) {
            finishWrite(std::move(completion));
            return;
        }
        if (!toReactor()) {
            if (completion) completion();
            return;
        }
        if (timeout_.count() > 0) armTimer(timeout_);
        outgoing_ = bytes.substr(written);
        asio::async_write(socket_, asio::buffer(outgoing_),
                          [self = shared_from_this(), completion = std::move(completion)](
                              const ErrorCode&, std::size_t) mutable {
                              self->stopTimer();
                              self->outgoing_ = {};
                              self->finishWrite(std::move(completion));
                          });
    }

    // The send is over, whether all went out or not: drain, then close.
    void finishWrite(std::function<void()> completion) { drain(std::move(completion), true); }

    // Closing a socket with unread input makes the kernel reset the connection, and a reset can
    // destroy the answer at the peer before it has been read. So what is already there is read
    // and discarded; only when something was, the peer may be sending still: the sending side
    // is ended, so the peer reads to the end and closes, and the drain waits (bounded) for that.
    // Nothing there: close at once, as most requests end, the close ending the sending side.
    void drain(std::function<void()> completion, bool first) {
        const auto finish = [&] {
            stopTimer();
            if (completion) completion();
        };
        if (!isOpen()) {
            finish();
            return;
        }
        std::array<char, 4096> discard{};
        for (;;) {
            const ssize_t got = ::recv(fd(), discard.data(), discard.size(), 0);
            if (got < 0 && wouldBlock(errno)) break;
            if (got <= 0) {
                finish();
                return;
            }
            drained_ += static_cast<std::size_t>(got);
            if (drained_ > kMaxDrainBytes) {
                finish();
                return;
            }
        }
        if (first && drained_ == 0) {
            finish();
            return;
        }
        if (first) {
            ::shutdown(fd(), SHUT_WR);
            armTimer(kDrainTimeout);
        }
        if (!toReactor()) {
            finish();
            return;
        }
        socket_.async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this(), completion = std::move(completion)](
                const ErrorCode&) mutable { self->drain(std::move(completion), false); });
    }

    // Closing the socket completes the pending operation with an error, which ends it. The
    // generation keeps an expiry that was already queued when the timer was re-armed or cancelled
    // from closing the connection under the next operation.
    void armTimer(std::chrono::milliseconds timeout) {
        const std::uint64_t generation = ++timerGeneration_;
        timer_.expires_after(timeout);
        timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& error) {
            if (!error && generation == self->timerGeneration_) {
                self->timedOut_ = true;
                self->close();
            }
        });
    }

    void stopTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void close() {
        stopTimer();
        laterTimer_.cancel();
        descriptor_.reset();
        ErrorCode ignored;
        socket_.close(ignored);
    }

    OwnedDescriptor descriptor_;  // until an operation that waits hands it to `socket_`
    const tcp protocol_;
    Socket socket_;
    Timer timer_;
    Timer laterTimer_;  // the wait of `runAfter`
    std::chrono::milliseconds timeout_{0};
    std::uint64_t timerGeneration_ = 0;
    bool timedOut_ = false;
    std::size_t drained_ = 0;
    std::unique_ptr<char[]> incoming_;  // the buffer of a pending read
    std::string outgoing_;
    AsioWorker& worker_;
    bool firstReadInline_;
};

// A listening socket, bound on its home worker; the comment at the top of this file says how its
// workers accept.
class AsioListener final : public NetworkListener,
                           public std::enable_shared_from_this<AsioListener> {
public:
    // `workers` in the stack's order, home first.
    AsioListener(const std::vector<AsioWorker*>& workers, std::uint16_t port) : port_(port) {
        for (AsioWorker* worker : workers) {
            acceptingWorkers_.push_back(std::make_unique<AcceptingWorker>(*worker));
        }
    }

    void setStateHandler(std::function<void(ListenerState)> handler) override {
        std::lock_guard lock(mutex_);
        if (!cancelled_) stateHandler_ = std::move(handler);
    }

    void setNewConnectionHandler(
        std::function<void(std::shared_ptr<NetworkConnection>)> handler) override {
        std::lock_guard lock(mutex_);
        if (!cancelled_) connectionHandler_ = std::move(handler);
    }

    void start() override {
        if (started_.exchange(true)) return;
        asio::post(home().worker.get_executor(), [self = shared_from_this()] { self->listen(); });
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            stateHandler_ = nullptr;
            connectionHandler_ = nullptr;
        }
        closeAll();
    }

    std::optional<std::uint16_t> boundPort() const override {
        const std::uint16_t port = boundPort_.load();
        if (port == 0) return std::nullopt;
        return port;
    }

private:
    // What one worker accepts with; every member is used on that worker's thread only.
    struct AcceptingWorker {
        explicit AcceptingWorker(AsioWorker& owner)
            : worker(owner), boundSocket(owner.get_executor()), pauseTimer(owner.get_executor()) {}

        // The descriptor this worker accepts on, or -1 once closed (or before a helper has
        // been handed its duplicate).
        int listeningFd() {
            if (closed) return -1;
            return duplicate.valid() ? duplicate.get() : boundSocket.native_handle();
        }

        AsioWorker& worker;
        // Home only: the bound socket, registered with home's reactor.
        Acceptor boundSocket;
        // Helpers only: this worker's own descriptor for home's bound socket.
        OwnedDescriptor duplicate;
        // Home only: the pause after a shortage of descriptors or memory.
        Timer pauseTimer;
        // Set by closeAll; a duplicate handed over later is closed instead of kept.
        bool closed = false;
    };

    // Connections one turn accepts before its worker turns to its other handlers; a turn that
    // takes this many leaves more waiting, most likely, and asks another worker to help.
    static constexpr int kAcceptsPerTurn = 4;

    AcceptingWorker& home() { return *acceptingWorkers_.front(); }

    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // On home: binds, then hands every helper its own descriptor for the socket.
    void listen() {
        if (isCancelled()) return;
        Acceptor& bound = home().boundSocket;
        protocol_ = tcp::v6();
        ErrorCode error = openAndListen(bound, tcp::endpoint(protocol_, port_), true);
        if (error && isMissingIPv6(error)) {
            ErrorCode ignored;
            bound.close(ignored);
            protocol_ = tcp::v4();
            error = openAndListen(bound, tcp::endpoint(protocol_, port_), false);
        }
        if (!error) {
            const tcp::endpoint local = bound.local_endpoint(error);
            if (!error) boundPort_.store(local.port());
        }
        for (std::size_t i = 1; i < acceptingWorkers_.size() && !error; ++i) {
            OwnedDescriptor duplicate(::fcntl(bound.native_handle(), F_DUPFD_CLOEXEC, 0));
            if (!duplicate.valid()) {
                error.assign(errno, boost::system::system_category());
                break;
            }
            AcceptingWorker& helper = *acceptingWorkers_[i];
            asio::post(helper.worker.get_executor(), [self = shared_from_this(), &helper,
                                                      duplicate = std::move(duplicate)]() mutable {
                if (!helper.closed) helper.duplicate = std::move(duplicate);
            });
        }
        if (error) {
            fail();
            return;
        }
        notify(ListenerState::Ready);
        waitForConnections();
    }

    static ErrorCode openAndListen(Acceptor& acceptor, const tcp::endpoint& endpoint,
                                   bool dualStack) {
        ErrorCode error;
        acceptor.open(endpoint.protocol(), error);
        if (!error && dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
        if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
        return error;
    }

    // On home.
    void waitForConnections() {
        AcceptingWorker& at = home();
        at.boundSocket.async_wait(tcp::acceptor::wait_read,
                                  [self = shared_from_this(), &at](const ErrorCode& error) {
                                      if (error || at.listeningFd() < 0) return;
                                      self->acceptTurn(at);
                                  });
    }

    // One turn of accepting on `at`'s worker. Each connection is handed out once the next
    // accept has said whether another was waiting: home keeps one that came alone while it
    // serves no other; every other goes to the worker serving the fewest, home among them.
    void acceptTurn(AcceptingWorker& at) {
        const bool atHome = &at == &home();
        int taken = 0;
        int unserved = -1;  // accepted, its worker not chosen yet
        const auto serveUnserved = [&](bool cameAlone) {
            if (unserved < 0) return;
            const bool alone = cameAlone && taken == 1;
            // A helper was chosen for being least busy, and serves what it takes.
            const bool here = !atHome || (alone && at.worker.connectionsServed() == 0);
            // Served here and alone, nothing else waits: its request is answered within this
            // turn, where it has come already.
            serve(here ? at.worker : leastBusy(nullptr).worker, std::exchange(unserved, -1),
                  here && alone);
        };
        while (taken < kAcceptsPerTurn) {
            const int fd =
                ::accept4(at.listeningFd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                serveUnserved(false);
                ++taken;
                unserved = fd;
                continue;
            }
            const ErrorCode error(errno, boost::system::system_category());
            if (isErrno(error, {EAGAIN, EWOULDBLOCK})) break;
            if (isConnectionAcceptError(error)) continue;
            serveUnserved(false);
            if (isResourceShortage(error)) {
                if (!atHome) return;
                at.pauseTimer.expires_after(kAcceptPauseOnShortage);
                at.pauseTimer.async_wait([self = shared_from_this()](const ErrorCode& wait) {
                    if (!wait) self->waitForConnections();
                });
                return;
            }
            fail();
            return;
        }
        // A full turn most likely left more waiting: not alone.
        serveUnserved(taken < kAcceptsPerTurn);
        if (taken == kAcceptsPerTurn && acceptingWorkers_.size() > 1) {
            AcceptingWorker& helper = leastBusy(&at);
            asio::post(helper.worker.get_executor(), [self = shared_from_this(), &helper] {
                if (helper.listeningFd() >= 0) self->acceptTurn(helper);
            });
        }
        // The fresh wait re-arms the socket (see the top of this file). Its completion comes
        // through the reactor, after the handlers that this turn's first reads have queued.
        if (atHome && at.listeningFd() >= 0) waitForConnections();
    }

    // The worker serving the fewest connections, other than `besides` and, when that is given,
    // other than home too, which accepts anyway; with two workers a helper has no other and takes
    // the next turn itself. The search starts one further each time, so that ties go round.
    AcceptingWorker& leastBusy(const AcceptingWorker* besides) {
        const std::size_t count = acceptingWorkers_.size();
        const std::size_t start = searchStart_.fetch_add(1, std::memory_order_relaxed);
        AcceptingWorker* found = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            AcceptingWorker* candidate = acceptingWorkers_[(start + i) % count].get();
            if (besides != nullptr && (candidate == besides || candidate == &home())) continue;
            if (found == nullptr ||
                candidate->worker.connectionsServed() < found->worker.connectionsServed()) {
                found = candidate;
            }
        }
        return found != nullptr ? *found : *acceptingWorkers_.back();
    }

    void serve(AsioWorker& worker, int fd, bool firstReadInline) {
        auto connection = std::make_shared<AsioConnection>(OwnedDescriptor(fd), protocol_, worker,
                                                           firstReadInline);
        std::function<void(std::shared_ptr<NetworkConnection>)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = connectionHandler_;
        }
        if (handler) handler(std::move(connection));
    }

    // Once only, from whichever worker finds the socket broken first.
    void fail() {
        if (failed_.exchange(true)) return;
        closeAll();
        notify(ListenerState::Failed);
    }

    void notify(ListenerState state) {
        std::function<void(ListenerState)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = stateHandler_;
        }
        if (handler) handler(state);
    }

    // Closes every worker's descriptor on that worker, so a failed or cancelled listener frees
    // its port.
    void closeAll() {
        for (const auto& accepting : acceptingWorkers_) {
            asio::dispatch(accepting->worker.get_executor(),
                           [self = shared_from_this(), at = accepting.get()] {
                               at->closed = true;
                               at->pauseTimer.cancel();
                               ErrorCode ignored;
                               at->boundSocket.close(ignored);
                               at->duplicate.reset();
                           });
        }
    }

    // One per worker, home first; the vector itself never changes after construction.
    std::vector<std::unique_ptr<AcceptingWorker>> acceptingWorkers_;
    std::atomic<std::size_t> searchStart_{0};
    const std::uint16_t port_;
    // Of the bound socket, and so of the accepted ones; written by listen() before any accept.
    tcp protocol_ = tcp::v6();
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> failed_{false};

    std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void(ListenerState)> stateHandler_;
    std::function<void(std::shared_ptr<NetworkConnection>)> connectionHandler_;
};

}  // namespace

AsioNetworkStack::AsioNetworkStack(unsigned workerThreads) {
    const unsigned count = std::max(workerThreads, 1u);
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<AsioWorker>());
}

AsioNetworkStack::~AsioNetworkStack() {
    std::vector<std::weak_ptr<NetworkListener>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
    }
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->cancel();
    }
    for (auto& worker : workers_) worker->stopAndJoin();
    // Every context drops its pending handlers before any context goes.
    for (auto& worker : workers_) worker->shutdown();
    workers_.clear();
}

std::shared_ptr<NetworkListener> AsioNetworkStack::createListener(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // Listeners take the workers in turn as their home, so two of them do not share one.
    std::vector<AsioWorker*> workers;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers.push_back(workers_[(nextListenerWorker_ + i) % workers_.size()].get());
    }
    ++nextListenerWorker_;
    auto listener = std::make_shared<AsioListener>(workers, port);
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(listener);
    return listener;
}

unsigned AsioNetworkStack::defaultWorkerThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned usable = 0;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = CPU_COUNT(&cpus);
    if (usable == 0) usable = std::thread::hardware_concurrency();
    return std::max(usable, 2u);
}

}  // namespace lecternix
