#include "relay/relay_http_server.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/relay_limits.h"
#include "relay/request_rules.h"

namespace lecternix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (for instance out of descriptors) the acceptor waits this long, so it
// does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// What the read that watches a held request's connection takes at a time: clients rarely send
// anything then, and every held connection keeps this much.
constexpr std::size_t kWatchReadBytes = 512;

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::seconds kDrainTime{2};

// The read buffer holds one head and body at most, plus what a client pipelined behind them.
constexpr std::size_t kReadBufferBytes = 2 * (kMaxRequestHeadBytes + kMaxRequestBodyBytes);

// Every field `field` of `request`, joined in order with commas; none when there is none.
std::optional<std::string> headerValues(const http::request<http::string_body>& request,
                                        beast::string_view field) {
    std::optional<std::string> joined;
    const auto [first, last] = request.equal_range(field);
    for (auto it = first; it != last; ++it) {
        if (it->value().empty()) continue;
        if (joined) {
            *joined += ", ";
            joined->append(it->value().data(), it->value().size());
        } else {
            joined.emplace(it->value());
        }
    }
    return joined;
}

std::optional<std::string> headerValue(const http::request<http::string_body>& request,
                                       http::field field) {
    const auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string(found->value());
}

// The remote address of `socket` as text, IPv4-mapped IPv6 addresses as IPv4; "" once the
// connection has gone.
std::string peerAddressOf(const tcp::socket& socket) {
    beast::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) return {};
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string(error);
}

// Open connections per peer address (limit key), shared by every I/O thread.
class ConnectionCounts {
public:
    explicit ConnectionCounts(unsigned limit) : limit_(limit) {}

    // Counts one more connection for `key`; false (and nothing counted) at the limit.
    bool add(const std::string& key) {
        std::lock_guard lock(mutex_);
        unsigned& count = counts_[key];
        if (count >= limit_) return false;
        ++count;
        return true;
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(key);
        if (found != counts_.end() && --found->second == 0) counts_.erase(found);
    }

private:
    const unsigned limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> counts_;
};

// One connection's place in its address's count, given back when the connection ends. An empty
// key holds no place (a trusted proxy's connection).
class ConnectionTicket {
public:
    ConnectionTicket() = default;
    ConnectionTicket(ConnectionCounts& counts, std::string key)
        : counts_(&counts), key_(std::move(key)) {}
    ~ConnectionTicket() {
        if (counts_ != nullptr) counts_->remove(key_);
    }
    ConnectionTicket(ConnectionTicket&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), key_(std::move(other.key_)) {}
    ConnectionTicket& operator=(ConnectionTicket&& other) noexcept {
        std::swap(counts_, other.counts_);
        std::swap(key_, other.key_);
        return *this;
    }
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;

private:
    ConnectionCounts* counts_ = nullptr;
    std::string key_;
};

// One client connection. It owns itself through shared_from_this while an operation is open.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::string peer, ConnectionTicket ticket,
            const RelayHandler& handler)
        : stream_(std::move(socket)),
          handler_(handler),
          peer_(std::move(peer)),
          ticket_(std::move(ticket)) {
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
    }

    void start() { readRequest(); }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeadBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        // Until one head has come whole, a connection costs the relay without being of use.
        stream_.expires_after(servedOne_ ? kIdleConnectionTimeout : kFirstHeadTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->onRead(error);
                         });
    }

    void onRead(beast::error_code error) {
        if (error == http::error::body_limit) {
            answerAndClose(413, "request body too large");
            return;
        }
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            answerAndClose(431, "request head too large");
            return;
        }
        if (error &&
            error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
            answerAndClose(400, "bad request");
            return;
        }
        if (error) {
            close();
            return;
        }
        servedOne_ = true;
        http::request<http::string_body> request = parser_->release();
        version_ = request.version();
        // A coding other than chunked alone leaves the body's end unknown: what follows the
        // head must not be read as a request of its own.
        if (!acceptedTransferEncoding(headerValues(request, "Transfer-Encoding"))) {
            answerAndClose(400, "bad request");
            return;
        }
        std::optional<std::string> target =
            originFormTarget(std::string_view(request.target().data(), request.target().size()));
        if (!target) {
            answerAndClose(400, "bad request");
            return;
        }
        keepAlive_ = request.keep_alive();
        head_ = request.method() == http::verb::head;
        RelayRequest relayRequest{std::string(request.method_string()),
                                  std::move(*target),
                                  headerValue(request, http::field::origin),
                                  headerValues(request, "X-Forwarded-For"),
                                  headerValues(request, "X-Room-Key"),
                                  peer_,
                                  std::move(request.body())};
        // No idle time-out while the handler has the request: a held read waits up to 25 s.
        stream_.expires_never();
        pending_ = true;
        // A store that answers at once does so on this thread, inside `handle`: the answer is
        // written straight away. One that answers later does so on a thread of its own, and
        // the answer is posted to this connection's context.
        const std::thread::id ioThread = std::this_thread::get_id();
        cancel_ = handler_.handle(relayRequest,
                                  [self = shared_from_this(), ioThread](RelayResponse response) {
                                      if (std::this_thread::get_id() == ioThread) {
                                          self->write(std::move(response));
                                          return;
                                      }
                                      asio::post(self->stream_.get_executor(),
                                                 [self, response = std::move(response)]() mutable {
                                                     self->write(std::move(response));
                                                 });
                                  });
        if (pending_ && cancel_) watchForClose();
    }

    // While a held request waits, the socket is read on, so a client that goes away frees it
    // at once. Bytes it pipelines meanwhile go to the read buffer for the next request.
    void watchForClose() {
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) return;
        watching_ = true;
        stream_.async_read_some(
            buffer_.prepare(std::min(room, kWatchReadBytes)),
            [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                self->watching_ = false;
                self->buffer_.commit(bytes);
                if (self->pending_) {
                    if (!error) {
                        self->watchForClose();
                        return;
                    }
                    self->pending_ = false;
                    if (self->cancel_) self->cancel_();
                    self->cancel_ = nullptr;
                    self->stream_.close();
                    return;
                }
                // The answer came and stopped this read; what was to follow it goes on now.
                const auto next = std::exchange(self->afterWatch_, nullptr);
                if (next) (self.get()->*next)();
            });
    }

    // Runs `next` now, or once the read that watches for a close has ended.
    void then(void (Session::*next)()) {
        if (watching_) {
            afterWatch_ = next;
            return;
        }
        (this->*next)();
    }

    void answerAndClose(unsigned status, const char* text) {
        pending_ = true;
        keepAlive_ = false;
        head_ = false;
        write(RelayResponse{status, "text/plain; charset=utf-8", std::string(text) + "\n", 0, {}});
    }

    void write(RelayResponse response) {
        if (!pending_) return;  // the client went away first
        pending_ = false;
        cancel_ = nullptr;
        if (watching_) {
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
        }
        response_ = {};
        response_.version(version_);
        response_.result(response.status);
        response_.set(http::field::content_type, response.contentType);
        response_.set(http::field::cache_control, "no-store");
        response_.set("X-Content-Type-Options", "nosniff");
        response_.set("Referrer-Policy", "no-referrer");
        if (response.retryAfterSeconds != 0) {
            response_.set(http::field::retry_after, std::to_string(response.retryAfterSeconds));
        }
        if (!response.allow.empty()) response_.set(http::field::allow, response.allow);
        response_.keep_alive(keepAlive_);
        if (head_) {
            // The head a GET would get, Content-Length included, without the body.
            response_.content_length(response.body.size());
        } else {
            response_.body() = std::move(response.body);
            response_.prepare_payload();
        }
        stream_.expires_after(kIdleConnectionTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error || !self->keepAlive_) {
                                  self->then(&Session::close);
                                  return;
                              }
                              self->then(&Session::readRequest);
                          });
    }

    // Ends the connection: no more answers, and what the client still sends is read and
    // dropped for a moment, so that closing with unread bytes does not reset the connection
    // and destroy the last answer before the client has read it.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kDrainTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(drainBuffer_),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (error) {
                                        self->stream_.close();
                                        return;
                                    }
                                    self->drain();
                                });
    }

    beast::tcp_stream stream_;
    const RelayHandler& handler_;
    beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::array<char, 4096> drainBuffer_{};
    const std::string peer_;
    const ConnectionTicket ticket_;
    bool keepAlive_ = true;
    bool head_ = false;       // the request being answered is a HEAD
    bool servedOne_ = false;  // a complete request has come on this connection
    unsigned version_ = 11;
    bool pending_ = false;   // the handler has the request and has not answered yet
    bool watching_ = false;  // the read of watchForClose is out
    void (Session::*afterWatch_)() = nullptr;
    RelayHandler::Cancel cancel_;
};

// Timers on the server's contexts, taken in turn.
class ContextTimers final : public RelayTimers {
public:
    explicit ContextTimers(const std::vector<std::unique_ptr<asio::io_context>>& contexts)
        : contexts_(contexts) {}

    std::function<void()> start(std::chrono::milliseconds delay,
                                std::function<void()> fire) override {
        asio::io_context& context = *contexts_[next_++ % contexts_.size()];
        auto timer = std::make_shared<asio::steady_timer>(context, delay);
        timer->async_wait([timer, fire = std::move(fire)](beast::error_code error) {
            if (!error) fire();
        });
        return [weak = std::weak_ptr<asio::steady_timer>(timer), &context] {
            asio::post(context, [weak] {
                if (const auto timer = weak.lock()) timer->cancel();
            });
        };
    }

private:
    const std::vector<std::unique_ptr<asio::io_context>>& contexts_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

struct RelayHttpServer::Impl {
    explicit Impl(RelayServerSettings serverSettings)
        : settings(std::move(serverSettings)),
          contexts(makeContexts(settings.threads)),
          timers(contexts),
          connections(settings.maxConnectionsPerAddress) {}

    static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned threads) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
            made.push_back(std::make_unique<asio::io_context>(1));
        }
        return made;
    }

    void accept() {
        asio::io_context& target = *contexts[next];
        next = (next + 1) % contexts.size();
        acceptor.async_accept(target, [this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (error) {
                retryTimer.expires_after(kAcceptRetryDelay);
                retryTimer.async_wait([this](beast::error_code waitError) {
                    if (!waitError) accept();
                });
                return;
            }
            serve(std::move(socket));
            accept();
        });
    }

    // Starts a session for `socket` unless its peer address holds as many connections as it may;
    // then the connection is closed at once. Trusted proxies carry many clients, and are exempt.
    void serve(tcp::socket socket) {
        std::string peer = peerAddressOf(socket);
        if (peer.empty()) return;
        ConnectionTicket ticket;
        if (!inAnyRange(settings.trustedProxies, peer)) {
            std::string key = limitKeyOf(peer);
            if (!connections.add(key)) {
                beast::error_code ignored;
                socket.close(ignored);
                return;
            }
            ticket = ConnectionTicket(connections, std::move(key));
        }
        std::make_shared<Session>(std::move(socket), std::move(peer), std::move(ticket), *handler)
            ->start();
    }

    const RelayServerSettings settings;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    ContextTimers timers;
    ConnectionCounts connections;
    std::size_t next = 0;
    tcp::acceptor acceptor{*contexts.front()};
    asio::steady_timer retryTimer{*contexts.front()};
    const RelayHandler* handler = nullptr;
};

RelayHttpServer::RelayHttpServer(RelayServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

RelayHttpServer::~RelayHttpServer() = default;

std::variant<std::uint16_t, std::string> RelayHttpServer::listen(const std::string& host,
                                                                 std::uint16_t port) {
    beast::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) return "not an IP address: " + host;
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return "cannot listen on " + host + ":" + std::to_string(port) + ": " + error.message();
    }
    return acceptor.local_endpoint().port();
}

RelayTimers& RelayHttpServer::timers() { return impl_->timers; }

void RelayHttpServer::stop() {
    for (auto& context : impl_->contexts) context->stop();
}

void RelayHttpServer::runUntilSignal(const RelayHandler& handler) {
    impl_->handler = &handler;
    asio::signal_set signals(*impl_->contexts.front(), SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code error, int) {
        if (!error) stop();
    });
    asio::post(*impl_->contexts.front(), [this] { impl_->accept(); });

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
        threads.emplace_back([context = impl_->contexts[i].get()] {
            const auto work = asio::make_work_guard(*context);
            context->run();
        });
    }
    impl_->contexts.front()->run();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace lecternix::relay
