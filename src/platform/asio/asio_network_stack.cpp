#include "platform/asio/asio_network_stack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <asio.hpp>

namespace lecternix {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// How long the listener pauses accepting when the process is short of descriptors or memory;
// accepting again at once would only spin on the same error.
constexpr std::chrono::milliseconds kAcceptPauseOnShortage{100};

bool isSystemError(const std::error_code& error, std::initializer_list<int> values) {
    return error.category() == std::system_category() &&
           std::find(values.begin(), values.end(), error.value()) != values.end();
}

// Errors of one pending connection that accept(2) passes on; the next accept may well succeed.
bool isConnectionAcceptError(const std::error_code& error) {
    return isSystemError(error, {ECONNABORTED, EINTR, EAGAIN, EPROTO, ENETDOWN, ENOPROTOOPT,
                                 EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH});
}

bool isResourceShortage(const std::error_code& error) {
    return isSystemError(error, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

// Errors that say the machine has no usable IPv6, so an IPv4 socket is the way to listen.
bool isMissingIPv6(const std::error_code& error) {
    return isSystemError(error, {EAFNOSUPPORT, EPROTONOSUPPORT, EADDRNOTAVAIL});
}

// One accepted connection. Every socket and timer operation runs on the connection's strand;
// pending operations hold the connection through shared_from_this.
class AsioConnection final : public NetworkConnection,
                             public std::enable_shared_from_this<AsioConnection> {
public:
    AsioConnection(asio::io_context& io, tcp::socket socket)
        : strand_(asio::make_strand(io)), socket_(std::move(socket)), timer_(strand_) {}

    void receive(std::size_t maxLength, std::chrono::milliseconds timeout,
                 std::function<void(std::string bytes)> handler) override {
        asio::post(strand_, [self = shared_from_this(), maxLength, timeout,
                             handler = std::move(handler)]() mutable {
            self->startRead(maxLength, timeout, std::move(handler));
        });
    }

    void send(std::string bytes, std::function<void()> completion) override {
        asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                             completion = std::move(completion)]() mutable {
            self->startWrite(std::move(bytes), std::move(completion));
        });
    }

    void cancel() override {
        asio::dispatch(strand_, [self = shared_from_this()] { self->close(); });
    }

private:
    void startRead(std::size_t maxLength, std::chrono::milliseconds timeout,
                   std::function<void(std::string)> handler) {
        if (!socket_.is_open() || maxLength == 0) {
            handler({});
            return;
        }
        timeout_ = timeout;
        armTimer();
        incoming_.resize(maxLength);
        socket_.async_read_some(
            asio::buffer(incoming_),
            asio::bind_executor(strand_, [self = shared_from_this(), handler = std::move(handler)](
                                             std::error_code, std::size_t length) {
                self->stopTimer();
                std::string bytes(self->incoming_.data(), length);
                self->incoming_ = {};
                handler(std::move(bytes));
            }));
    }

    // A peer that stops reading would hold the connection open forever, so the send is bounded
    // by the time-out of the read before it (a send without a read has no bound).
    void startWrite(std::string bytes, std::function<void()> completion) {
        if (!socket_.is_open()) {
            if (completion) completion();
            return;
        }
        // An answer nearly always fits the socket's send buffer: written here at once, it spares
        // the write operation, its timer and their completions a round through the pool, each of
        // which may wake another worker. What does not fit goes out asynchronously.
        std::error_code error;
        socket_.non_blocking(true, error);
        const std::size_t written = error ? 0 : socket_.write_some(asio::buffer(bytes), error);
        if (written == bytes.size() || (error && error != asio::error::would_block)) {
            finishWrite(completion);
            return;
        }
        if (timeout_.count() > 0) armTimer();
        outgoing_ = bytes.substr(written);
        asio::async_write(socket_, asio::buffer(outgoing_),
                          asio::bind_executor(strand_, [self = shared_from_this(),
                                                        completion = std::move(completion)](
                                                           std::error_code, std::size_t) {
                              self->stopTimer();
                              self->outgoing_ = {};
                              self->finishWrite(completion);
                          }));
    }

    // The send is over, whether all went out or not: end the sending side and report.
    void finishWrite(const std::function<void()>& completion) {
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (completion) completion();
    }

    // Closing the socket completes the pending read or write with an error, which ends it. The
    // generation keeps an expiry that was already queued when the timer was re-armed or cancelled
    // from closing the connection under the next operation.
    void armTimer() {
        const std::uint64_t generation = ++timerGeneration_;
        timer_.expires_after(timeout_);
        timer_.async_wait(asio::bind_executor(
            strand_, [self = shared_from_this(), generation](std::error_code error) {
                if (!error && generation == self->timerGeneration_) self->close();
            }));
    }

    void stopTimer() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void close() {
        stopTimer();
        std::error_code ignored;
        socket_.close(ignored);
    }

    Strand strand_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::chrono::milliseconds timeout_{0};
    std::uint64_t timerGeneration_ = 0;
    std::string incoming_;
    std::string outgoing_;
};

// A listening socket. Acceptor operations run on the listener's strand; the handlers are guarded
// by a mutex because they are set and dropped from other threads.
class AsioListener final : public NetworkListener,
                           public std::enable_shared_from_this<AsioListener> {
public:
    AsioListener(asio::io_context& io, std::uint16_t port)
        : io_(io),
          strand_(asio::make_strand(io)),
          acceptor_(strand_),
          pauseTimer_(strand_),
          port_(port) {}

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
        asio::post(strand_, [self = shared_from_this()] { self->listen(); });
    }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            stateHandler_ = nullptr;
            connectionHandler_ = nullptr;
        }
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

    std::optional<std::uint16_t> boundPort() const override {
        const std::uint16_t port = boundPort_.load();
        if (port == 0) return std::nullopt;
        return port;
    }

private:
    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void listen() {
        if (isCancelled()) return;
        std::error_code error = openAndListen(tcp::endpoint(tcp::v6(), port_), true);
        if (error && isMissingIPv6(error)) {
            close();
            error = openAndListen(tcp::endpoint(tcp::v4(), port_), false);
        }
        if (!error) {
            const tcp::endpoint local = acceptor_.local_endpoint(error);
            if (!error) boundPort_.store(local.port());
        }
        if (error) {
            close();
            notify(ListenerState::Failed);
            return;
        }
        notify(ListenerState::Ready);
        accept();
    }

    std::error_code openAndListen(const tcp::endpoint& endpoint, bool dualStack) {
        std::error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (!error && dualStack) acceptor_.set_option(asio::ip::v6_only(false), error);
        if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        return error;
    }

    void accept() {
        acceptor_.async_accept(
            io_, asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error,
                                                                          tcp::socket socket) {
                self->accepted(error, std::move(socket));
            }));
    }

    void accepted(const std::error_code& error, tcp::socket socket) {
        if (!acceptor_.is_open() || error == asio::error::operation_aborted) return;
        if (!error || isConnectionAcceptError(error)) {
            if (!error) {
                auto connection = std::make_shared<AsioConnection>(io_, std::move(socket));
                std::function<void(std::shared_ptr<NetworkConnection>)> handler;
                {
                    std::lock_guard lock(mutex_);
                    handler = connectionHandler_;
                }
                if (handler) handler(std::move(connection));
            }
            accept();
            return;
        }
        if (isResourceShortage(error)) {
            pauseTimer_.expires_after(kAcceptPauseOnShortage);
            pauseTimer_.async_wait(
                asio::bind_executor(strand_, [self = shared_from_this()](std::error_code wait) {
                    if (!wait && self->acceptor_.is_open()) self->accept();
                }));
            return;
        }
        close();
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

    void close() {
        pauseTimer_.cancel();
        std::error_code ignored;
        acceptor_.close(ignored);
    }

    asio::io_context& io_;
    Strand strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer pauseTimer_;
    const std::uint16_t port_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> started_{false};

    std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void(ListenerState)> stateHandler_;
    std::function<void(std::shared_ptr<NetworkConnection>)> connectionHandler_;
};

}  // namespace

struct AsioNetworkStack::Pool {
    explicit Pool(unsigned threads) : io(static_cast<int>(threads)) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::mutex mutex;
    std::vector<std::weak_ptr<NetworkListener>> listeners;
};

AsioNetworkStack::AsioNetworkStack(unsigned workerThreads)
    : pool_(std::make_unique<Pool>(std::max(workerThreads, 1u))) {
    for (unsigned i = 0; i < std::max(workerThreads, 1u); ++i) {
        workers_.emplace_back([pool = pool_.get()] {
            // Handlers do not throw; should one do so all the same, the worker carries on.
            for (;;) {
                try {
                    pool->io.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

AsioNetworkStack::~AsioNetworkStack() {
    std::vector<std::weak_ptr<NetworkListener>> listeners;
    {
        std::lock_guard lock(pool_->mutex);
        listeners.swap(pool_->listeners);
    }
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->cancel();
    }
    pool_->work.reset();
    pool_->io.stop();
    for (auto& worker : workers_) worker.join();
}

std::shared_ptr<NetworkListener> AsioNetworkStack::createListener(std::uint16_t port) {
    auto listener = std::make_shared<AsioListener>(pool_->io, port);
    std::lock_guard lock(pool_->mutex);
    std::erase_if(pool_->listeners, [](const auto& weak) { return weak.expired(); });
    pool_->listeners.push_back(listener);
    return listener;
}

unsigned AsioNetworkStack::defaultWorkerThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 3u);
}

}  // namespace lecternix
