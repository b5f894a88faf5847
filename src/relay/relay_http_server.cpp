#include "relay/relay_http_server.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "relay/relay_limits.h"

namespace lecternix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (for instance out of descriptors) the acceptor waits this long, so it
// does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::seconds kDrainTime{2};

// The read buffer holds one head and body at most, plus what a client pipelined behind them.
constexpr std::size_t kReadBufferBytes = 2 * (kMaxRequestHeadBytes + kMaxRequestBodyBytes);

std::optional<std::string> headerValue(const http::request<http::string_body>& request,
                                       std::string_view field) {
    const auto found = request.find(beast::string_view(field.data(), field.size()));
    if (found == request.end()) return std::nullopt;
    return std::string(found->value());
}

// One client connection. It owns itself through shared_from_this while an operation is open.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const RelayHandler& handler)
        : stream_(std::move(socket)), handler_(handler) {
        beast::error_code ignored;
        const tcp::endpoint remote = stream_.socket().remote_endpoint(ignored);
        asio::ip::address address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        peer_ = address.to_string(ignored);
        stream_.socket().set_option(tcp::no_delay(true), ignored);
    }

    void start() { readRequest(); }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeadBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        stream_.expires_after(kIdleConnectionTimeout);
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
        http::request<http::string_body> request = parser_->release();
        keepAlive_ = request.keep_alive();
        version_ = request.version();
        RelayRequest relayRequest{std::string(request.method_string()),
                                  std::string(request.target()),
                                  headerValue(request, "Origin"),
                                  headerValue(request, "X-Forwarded-For"),
                                  peer_,
                                  std::move(request.body())};
        stream_.expires_never();
        // A store that answers at once does so on this thread, inside `handle`: the answer is
        // written straight away. One that answers later does so on a thread of its own, and
        // the answer is posted to this connection's context.
        const std::thread::id ioThread = std::this_thread::get_id();
        handler_.handle(relayRequest,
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
    }

    void answerAndClose(unsigned status, const char* text) {
        keepAlive_ = false;
        version_ = 11;
        write(RelayResponse{status, "text/plain; charset=utf-8", std::string(text) + "\n", 0});
    }

    void write(RelayResponse response) {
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
        response_.body() = std::move(response.body);
        response_.keep_alive(keepAlive_);
        response_.prepare_payload();
        stream_.expires_after(kIdleConnectionTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error || !self->keepAlive_) {
                                  self->close();
                                  return;
                              }
                              self->readRequest();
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
    std::string peer_;
    bool keepAlive_ = true;
    unsigned version_ = 11;
};

}  // namespace

struct RelayHttpServer::Impl {
    explicit Impl(unsigned threads) : contexts(makeContexts(threads)) {}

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
            std::make_shared<Session>(std::move(socket), *handler)->start();
            accept();
        });
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::size_t next = 0;
    tcp::acceptor acceptor{*contexts.front()};
    asio::steady_timer retryTimer{*contexts.front()};
    const RelayHandler* handler = nullptr;
};

RelayHttpServer::RelayHttpServer(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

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

std::vector<asio::io_context*> RelayHttpServer::contexts() const {
    std::vector<asio::io_context*> all;
    for (const auto& context : impl_->contexts) all.push_back(context.get());
    return all;
}

void RelayHttpServer::runUntilSignal(const RelayHandler& handler) {
    impl_->handler = &handler;
    asio::signal_set signals(*impl_->contexts.front(), SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code, int) {
        for (auto& context : impl_->contexts) context->stop();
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
