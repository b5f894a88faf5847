// The relay's HTTP server: connections ("sessions") and the registry that keeps them.
//
// A session passes through these states, one at a time, on its own I/O thread:
//   Reading   a request is being read (the first on the connection, or the next kept-alive one);
//   Handling  the handler has the request and answers it soon (a store round trip);
//   Held      the handler holds the request (a held read or command answer): the socket is read
//             on meanwhile, so that a client that goes away frees it at once;
//   Writing   the answer is being written;
//   Closing   no more answers: what the client still sends is read and dropped for a moment;
//   Stopped   the server ended it (shed, or the server shutting down): nothing more happens.
// Reading -> Handling or Held once a request is whole (Closing for a bad one); Handling and Held
// -> Writing with the answer (Held -> Closing when the client goes first); Writing -> Reading on
// a kept-alive connection, else Closing. A Held session whose client half-closes, or sends more
// than its read buffer holds, stays Held until its answer and then goes to Closing.
//
// The registry (SessionRegistry) knows every session and how much it would cost to end it:
// idle kept-alive connections, held reads by PIN alone and connections still without a first
// request can be shed; one in the middle of a request, or holding a request made with the
// room's key, is not. At the connection cap a new connection sheds one of those, in that order,
// and past the held-request cap a new held request sheds a PIN-only one (or is refused itself),
// so descriptors are always left for the room's own receiver and phones. The registry is the
// first member of the server and its last to go: sessions still queued in the contexts when
// those are destroyed take themselves out of it.
#include "relay/relay_http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/adaptive_mutex.h"
#include "relay/relay_limits.h"
#include "relay/request_rules.h"

namespace lecternix::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Sockets and streams bound to their io_context's own executor type: the type-erased
// any_io_executor of beast::tcp_stream is copied and destroyed in every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;

namespace {

// After a failed accept (for instance out of descriptors) the acceptor waits this long, so it
// does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// What the read that watches a held request's connection takes at a time: clients rarely send
// anything then, and every held connection keeps this much.
constexpr std::size_t kWatchReadBytes = 512;

// Where a context's sessions read what they only drop (a closing connection's last bytes, what
// is piped behind a held request beyond the read buffer): one per context, so no session keeps
// one of its own.
using DiscardBuffer = std::array<char, 4096>;

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::seconds kDrainTime{2};

// The read buffer holds one head and body at most, plus what a client pipelined behind them.
constexpr std::size_t kReadBufferBytes = 2 * (kMaxRequestHeadBytes + kMaxRequestBodyBytes);

// `value` in decimal at the end of `out`.
void appendNumber(std::string& out, std::uint64_t value) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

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
std::string peerAddressOf(const Socket& socket) {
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

class Session;

// How readily the server ends a session to make room for another; see the top of the file.
enum class Standing {
    Idle,       // a kept-alive connection waiting for its next request
    HeldByPin,  // holding a read made without the room's key
    Opening,    // no complete request yet
    Busy,       // reading, handling or writing a request, or closing
    HeldByKey,  // holding a request made with the room's key
};
constexpr std::size_t kStandings = 5;

// Every open session of the server, by standing. Each context's sessions are in a part of their
// own, with its own lock: a session moves within its part on its own thread, so the locks and
// the lists' nodes stay with one core, and only the search for a session to shed, at a cap,
// locks every part (in their order). A session is added at its start and removed by its
// destructor; the registry outlives them all.
class SessionRegistry {
public:
    SessionRegistry(std::size_t maxSessions, std::size_t maxHeld, std::size_t contexts)
        : maxSessions_(maxSessions), maxHeld_(maxHeld), parts_(contexts) {}

    using Entry = std::list<Session*>::iterator;

    // A new session of context `context`, Opening.
    Entry add(Session& session, std::size_t context);
    void remove(Session& session);
    // Moves `session` to `to`, at the back of its list (the front is the longest there).
    void move(Session& session, Standing to);

    // The session to shed for a new connection when the cap is reached, marked Busy so that
    // no one else picks it; none below the cap (nothing to shed) or when all are needed.
    // `full` says whether the cap is reached.
    std::shared_ptr<Session> victimForConnection(bool& full);
    // For a session that has just become held: none when within the held cap, else the one to
    // shed (a PIN-only held session, the longest held; or `session` itself when it holds by
    // PIN or none holds by PIN).
    std::shared_ptr<Session> victimForHold(Session& session, bool byKey);

    // Every session, for the server's teardown; no context runs then.
    std::vector<std::shared_ptr<Session>> all();

private:
    // One context's sessions; a cache line of its own, as another core locks the next part.
    struct alignas(64) Part {
        AdaptiveMutex mutex;
        std::array<std::list<Session*>, kStandings> lists;
    };
    // Every part locked, in their order, for as long as it lives.
    class AllParts {
    public:
        explicit AllParts(std::vector<Part>& parts) : parts_(parts) {
            for (Part& part : parts_) part.mutex.lock();
        }
        ~AllParts() {
            for (Part& part : parts_) part.mutex.unlock();
        }
        AllParts(const AllParts&) = delete;
        AllParts& operator=(const AllParts&) = delete;

    private:
        std::vector<Part>& parts_;
    };

    static std::size_t index(Standing standing) { return static_cast<std::size_t>(standing); }
    static bool held(Standing standing) {
        return standing == Standing::HeldByPin || standing == Standing::HeldByKey;
    }
    void moveLocked(Part& part, Session& session, Standing to);
    // The longest in `standing` over every part, moved to Busy; all parts locked.
    std::shared_ptr<Session> takeFront(Standing standing);

    const std::size_t maxSessions_;
    const std::size_t maxHeld_;
    std::vector<Part> parts_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> held_{0};  // sessions HeldByPin or HeldByKey
};

// One client connection. It owns itself through shared_from_this while an operation is open;
// see the top of the file for its states.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State { Reading, Handling, Held, Writing, Closing, Stopped };

    Session(Socket socket, std::string peer, ConnectionTicket ticket, const RelayHandler& handler,
            SessionRegistry& registry, std::size_t context, DiscardBuffer& discard)
        : stream_(std::move(socket)),
          handler_(handler),
          registry_(registry),
          discard_(discard),
          peer_(std::move(peer)),
          ticket_(std::move(ticket)),
          context_(context),
          entry_(registry.add(*this, context)) {
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
    }
    ~Session() { registry_.remove(*this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() { readRequest(); }

    // Ends the session to make room: an idle or opening one is closed, a held one answered
    // 503 with Retry-After and closed, at once, without the drain (its descriptor is what is
    // needed). On the session's thread.
    void shed() {
        shed_ = true;
        if (state_ == State::Reading) {
            enter(State::Stopped);
            beast::error_code ignored;
            stream_.socket().close(ignored);
        } else if (state_ == State::Held) {
            refuseHeld();
        }
    }

    // Frees a held request and closes the socket without answering: the server is stopping.
    // Called while no context runs.
    void stop() {
        if (state_ == State::Held && cancel_) cancel_(RelayHandler::HoldEnd::Free);
        cancel_ = nullptr;
        enter(State::Stopped);
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    Executor executor() { return stream_.get_executor(); }

private:
    friend class SessionRegistry;

    // What the request being answered asked for.
    struct Request {
        unsigned version = 11;
        bool keepAlive = true;
        bool head = false;   // a HEAD: the GET's head without the body
        bool byKey = false;  // it carried X-Room-Key
    };

    // Moves to `state`, and tells the registry how readily the session may now be shed.
    void enter(State state) {
        state_ = state;
        Standing standing = Standing::Busy;
        if (state == State::Reading) {
            standing = requestsServed_ == 0 ? Standing::Opening : Standing::Idle;
        } else if (state == State::Held) {
            standing = request_.byKey ? Standing::HeldByKey : Standing::HeldByPin;
        }
        registry_.move(*this, standing);
    }

    void readRequest() {
        enter(State::Reading);
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeadBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        // Until one head has come whole, a connection costs the relay without being of use.
        stream_.expires_after(requestsServed_ > 0 ? kIdleConnectionTimeout : kFirstHeadTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->onRead(error);
                         });
    }

    void onRead(beast::error_code error) {
        if (state_ != State::Reading) return;  // shed or stopped meanwhile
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
            enter(State::Closing);
            close();
            return;
        }
        ++requestsServed_;
        http::request<http::string_body> request = parser_->release();
        request_.version = request.version();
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
        request_.keepAlive = request.keep_alive();
        request_.head = request.method() == http::verb::head;
        RelayRequest relayRequest{std::string(request.method_string()),
                                  std::move(*target),
                                  headerValue(request, http::field::origin),
                                  headerValues(request, "X-Forwarded-For"),
                                  headerValues(request, "X-Room-Key"),
                                  peer_,
                                  std::move(request.body())};
        request_.byKey = relayRequest.roomKey.has_value();
        // No idle time-out while the handler has the request: a held read waits up to 25 s.
        stream_.expires_never();
        enter(State::Handling);
        // A store that answers at once does so on this thread, inside `handle`: the answer is
        // written straight away. One that answers later does so on a thread of its own, and
        // the answer is posted to this connection's context.
        const std::thread::id ioThread = std::this_thread::get_id();
        RelayHandler::Cancel cancel = handler_.handle(
            relayRequest, [self = shared_from_this(), ioThread](RelayResponse response) {
                if (std::this_thread::get_id() == ioThread) {
                    self->write(std::move(response));
                    return;
                }
                asio::post(self->stream_.get_executor(),
                           [self, response = std::move(response)]() mutable {
                               self->write(std::move(response));
                           });
            });
        if (state_ != State::Handling || !cancel) return;
        cancel_ = std::move(cancel);
        enter(State::Held);
        if (const auto victim = registry_.victimForHold(*this, request_.byKey)) {
            if (victim.get() == this) {
                refuseHeld();
                return;
            }
            asio::post(victim->executor(), [victim] { victim->shed(); });
        }
        watchForClose();
    }

    // While a held request waits, the socket is read on, so a client that goes away frees it
    // at once. Bytes it pipelines meanwhile go to the read buffer for the next request while
    // they fit; beyond that they are dropped, and the connection ends after the answer. A
    // client that half-closes still gets its answer, and then the connection ends.
    void watchForClose() {
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) closeAfterAnswer_ = true;
        const auto into = room == 0 ? asio::mutable_buffer(discard_.data(), discard_.size())
                                    : buffer_.prepare(std::min(room, kWatchReadBytes));
        watching_ = true;
        stream_.async_read_some(into, [self = shared_from_this(), kept = room != 0](
                                          beast::error_code error, std::size_t bytes) {
            self->watching_ = false;
            if (kept) self->buffer_.commit(bytes);
            if (self->state_ == State::Held) {
                if (!error) {
                    self->watchForClose();
                    return;
                }
                if (error == asio::error::eof) {
                    // A half-close and a close look alike here: either way the answer goes
                    // now, which a half-closed client can still read.
                    self->closeAfterAnswer_ = true;
                    // Taken out first: the answer may come inside the call, and clears it.
                    if (const auto cancel = std::exchange(self->cancel_, nullptr)) {
                        cancel(RelayHandler::HoldEnd::AnswerNow);
                    }
                    return;
                }
                if (self->cancel_) self->cancel_(RelayHandler::HoldEnd::Free);
                self->cancel_ = nullptr;
                self->enter(State::Closing);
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

    // A held request over a cap: freed, and answered 503 with Retry-After on a closing
    // connection, so the client tries again later (and elsewhere, behind a balancer).
    void refuseHeld() {
        if (cancel_) cancel_(RelayHandler::HoldEnd::Free);
        cancel_ = nullptr;
        request_.keepAlive = false;
        write(RelayResponse{503,
                            "application/json",
                            R"({"error":"too many held requests"})",
                            kHeldRetryAfterSeconds,
                            {}});
    }

    void answerAndClose(unsigned status, const char* text) {
        enter(State::Handling);
        request_.keepAlive = false;
        request_.head = false;
        write(RelayResponse{status, "text/plain; charset=utf-8", std::string(text) + "\n", 0, {}});
    }

    void write(RelayResponse response) {
        // The client went away first, or the server shed or stopped the session.
        if (state_ != State::Handling && state_ != State::Held) return;
        if (closeAfterAnswer_) request_.keepAlive = false;
        cancel_ = nullptr;
        if (watching_) {
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
        }
        enter(State::Writing);
        writeHead(response);
        // A HEAD gets the head a GET would get, Content-Length included, without the body.
        if (!request_.head) out_ += response.body;
        // An answer that fits the socket's send buffer, as nearly all do, is sent at once: no
        // write timer to arm and cancel, no completion's turn through the context.
        beast::error_code error;
        const std::size_t sent = sendNow(error);
        if (error || sent == out_.size()) {
            written(error);
            return;
        }
        stream_.expires_after(kIdleConnectionTimeout);
        asio::async_write(stream_, asio::buffer(out_) + sent,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (self->state_ != State::Writing) return;
                              self->written(error);
                          });
    }

    // What of `out_` the socket takes now, without waiting; a send buffer that is full is not
    // an error.
    std::size_t sendNow(beast::error_code& error) {
        const ssize_t sent = ::send(stream_.socket().native_handle(), out_.data(), out_.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error.assign(errno, beast::system_category());
        }
        return 0;
    }

    // The answer is out (or its write failed): the next request, or the end.
    void written(beast::error_code error) {
        if (error || !request_.keepAlive) {
            enter(State::Closing);
            then(&Session::close);
            return;
        }
        then(&Session::readRequest);
    }

    // The status line and header fields of `response` into `out_`, written by hand: every
    // answer has the same few fields, and one buffer is one send.
    void writeHead(const RelayResponse& response) {
        const auto status = static_cast<http::status>(response.status);
        const beast::string_view reason = http::obsolete_reason(status);
        const bool http10 = request_.version == 10;
        out_.clear();
        out_ += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        appendNumber(out_, response.status);
        out_ += ' ';
        out_.append(reason.data(), reason.size());
        out_ += "\r\nContent-Type: ";
        out_ += response.contentType;
        out_ +=
            "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n";
        if (response.retryAfterSeconds != 0) {
            out_ += "Retry-After: ";
            appendNumber(out_, response.retryAfterSeconds);
            out_ += "\r\n";
        }
        if (!response.allow.empty()) {
            out_ += "Allow: ";
            out_ += response.allow;
            out_ += "\r\n";
        }
        out_ += "Content-Length: ";
        appendNumber(out_, response.body.size());
        out_ += "\r\n";
        if (http10 && request_.keepAlive) out_ += "Connection: keep-alive\r\n";
        if (!http10 && !request_.keepAlive) out_ += "Connection: close\r\n";
        out_ += "\r\n";
    }

    // Ends the connection: no more answers, and what the client still sends is read and
    // dropped for a moment, so that closing with unread bytes does not reset the connection
    // and destroy the last answer before the client has read it.
    void close() {
        beast::error_code ignored;
        if (shed_) {
            stream_.socket().close(ignored);
            return;
        }
        stream_.socket().shutdown(Socket::shutdown_send, ignored);
        stream_.expires_after(kDrainTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (self->state_ != State::Closing) return;
                                    if (error) {
                                        self->stream_.close();
                                        return;
                                    }
                                    self->drain();
                                });
    }

    Stream stream_;
    const RelayHandler& handler_;
    SessionRegistry& registry_;
    DiscardBuffer& discard_;  // its context's: what is read only to be dropped
    beast::flat_buffer buffer_{kReadBufferBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string out_;  // the answer being written
    const std::string peer_;
    const ConnectionTicket ticket_;
    const std::size_t context_;  // its context's index: its part of the registry
    // Its place in the registry, guarded by its part's lock; the standing is changed under that
    // lock only, and read without it by the session's own moves. `since_`: when it took its
    // standing, for the longest of the parts to go first.
    const SessionRegistry::Entry entry_;
    std::atomic<Standing> standing_ = Standing::Opening;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    State state_ = State::Reading;
    Request request_;
    unsigned requestsServed_ = 0;
    bool closeAfterAnswer_ = false;  // the client half-closed, or sent more than is kept
    bool shed_ = false;              // ended to make room: closed without a drain
    bool watching_ = false;          // the read of watchForClose is out
    void (Session::*afterWatch_)() = nullptr;
    RelayHandler::Cancel cancel_;
};

SessionRegistry::Entry SessionRegistry::add(Session& session, std::size_t context) {
    Part& part = parts_[context];
    std::lock_guard lock(part.mutex);
    size_.fetch_add(1, std::memory_order_relaxed);
    auto& opening = part.lists[index(Standing::Opening)];
    return opening.insert(opening.end(), &session);
}

void SessionRegistry::remove(Session& session) {
    Part& part = parts_[session.context_];
    std::lock_guard lock(part.mutex);
    const Standing standing = session.standing_.load(std::memory_order_relaxed);
    part.lists[index(standing)].erase(session.entry_);
    if (held(standing)) held_.fetch_sub(1, std::memory_order_relaxed);
    size_.fetch_sub(1, std::memory_order_relaxed);
}

void SessionRegistry::move(Session& session, Standing to) {
    // Only the session's own thread moves it anywhere but to Busy: a standing read unlocked
    // that is already `to` is still `to`, or just became Busy, which came after this move.
    if (session.standing_.load(std::memory_order_relaxed) == to) return;
    Part& part = parts_[session.context_];
    std::lock_guard lock(part.mutex);
    moveLocked(part, session, to);
}

void SessionRegistry::moveLocked(Part& part, Session& session, Standing to) {
    const Standing from = session.standing_.load(std::memory_order_relaxed);
    if (from == to) return;
    part.lists[index(to)].splice(part.lists[index(to)].end(), part.lists[index(from)],
                                 session.entry_);
    session.standing_.store(to, std::memory_order_relaxed);
    // Only the order of those a session may be shed from is ever asked.
    if (to == Standing::Idle || to == Standing::HeldByPin || to == Standing::Opening) {
        session.since_ = std::chrono::steady_clock::now();
    }
    if (held(from) != held(to)) {
        if (held(to)) {
            held_.fetch_add(1, std::memory_order_relaxed);
        } else {
            held_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

std::shared_ptr<Session> SessionRegistry::takeFront(Standing standing) {
    Part* from = nullptr;
    std::shared_ptr<Session> longest;
    for (Part& part : parts_) {
        for (Session* candidate : part.lists[index(standing)]) {
            // A session whose destructor runs is waiting for its part's lock to take itself out.
            std::shared_ptr<Session> session = candidate->weak_from_this().lock();
            if (!session) continue;
            if (!longest || session->since_ < longest->since_) {
                longest = std::move(session);
                from = &part;
            }
            break;
        }
    }
    if (longest) moveLocked(*from, *longest, Standing::Busy);
    return longest;
}

std::shared_ptr<Session> SessionRegistry::victimForConnection(bool& full) {
    full = size_.load(std::memory_order_relaxed) >= maxSessions_;
    if (!full) return nullptr;
    const AllParts locked(parts_);
    for (const Standing standing : {Standing::Idle, Standing::HeldByPin, Standing::Opening}) {
        if (auto session = takeFront(standing)) return session;
    }
    return nullptr;
}

std::shared_ptr<Session> SessionRegistry::victimForHold(Session& session, bool byKey) {
    if (held_.load(std::memory_order_relaxed) <= maxHeld_) return nullptr;
    if (byKey) {
        const AllParts locked(parts_);
        if (auto other = takeFront(Standing::HeldByPin)) return other;
    }
    move(session, Standing::Busy);
    return session.shared_from_this();
}

std::vector<std::shared_ptr<Session>> SessionRegistry::all() {
    const AllParts locked(parts_);
    std::vector<std::shared_ptr<Session>> sessions;
    for (const Part& part : parts_) {
        for (const auto& list : part.lists) {
            for (Session* session : list) {
                if (auto owned = session->weak_from_this().lock()) {
                    sessions.push_back(std::move(owned));
                }
            }
        }
    }
    return sessions;
}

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

// The server's parts, in the order they are made; the teardown (the destructor) goes the other
// way: the acceptor and its retry timer, then the contexts (their queued handlers hold the last
// references to sessions, which give back their connection tickets and leave the registry as
// they go), then the counts and the registry. Sessions are stopped before that, when
// runUntilSignal returns, while the handler still exists.
struct RelayHttpServer::Impl {
    explicit Impl(RelayServerSettings serverSettings)
        : settings(std::move(serverSettings)),
          sessions(settings.maxConnections, settings.maxHeldRequests,
                   std::max(settings.threads, 1U)),
          connections(settings.maxConnectionsPerAddress),
          discard(std::max(settings.threads, 1U)),
          contexts(makeContexts(settings.threads)),
          timers(contexts) {}

    static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned threads) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
            made.push_back(std::make_unique<asio::io_context>(1));
        }
        return made;
    }

    void accept() {
        const std::size_t target = next;
        next = (next + 1) % contexts.size();
        acceptor.async_accept(*contexts[target],
                              [this, target](beast::error_code error, Socket socket) {
                                  if (error == asio::error::operation_aborted) return;
                                  if (error) {
                                      retryTimer.expires_after(kAcceptRetryDelay);
                                      retryTimer.async_wait([this](beast::error_code waitError) {
                                          if (!waitError) accept();
                                      });
                                      return;
                                  }
                                  serve(std::move(socket), target);
                                  accept();
                              });
    }

    // Starts a session for `socket` unless its peer address holds as many connections as it
    // may, or the server holds as many as it may and none can be shed: then the connection is
    // closed at once. Trusted proxies carry many clients, and are exempt from the first.
    void serve(Socket socket, std::size_t context) {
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
        bool full = false;
        if (const auto victim = sessions.victimForConnection(full)) {
            asio::post(victim->executor(), [victim] { victim->shed(); });
        } else if (full) {
            beast::error_code ignored;
            socket.close(ignored);
            return;
        }
        std::make_shared<Session>(std::move(socket), std::move(peer), std::move(ticket), *handler,
                                  sessions, context, discard[context])
            ->start();
    }

    // Frees every held request and closes every connection; no context runs.
    void stopSessions() {
        beast::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
        for (const auto& session : sessions.all()) session->stop();
    }

    const RelayServerSettings settings;
    SessionRegistry sessions;
    ConnectionCounts connections;
    std::vector<DiscardBuffer> discard;  // one per context
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    ContextTimers timers;
    std::size_t next = 0;
    tcp::acceptor acceptor{*contexts.front()};
    asio::steady_timer retryTimer{*contexts.front()};
    const RelayHandler* handler = nullptr;
};

ConnectionCaps connectionCapsFor(std::uint64_t descriptors) {
    const std::uint64_t headroom = std::max<std::uint64_t>(kMinDescriptorHeadroom, descriptors / 8);
    const std::uint64_t connections =
        descriptors > headroom * 2 ? descriptors - headroom : descriptors / 2;
    return {static_cast<std::size_t>(connections), static_cast<std::size_t>(connections * 3 / 4)};
}

ConnectionCaps connectionCapsOfProcess() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return connectionCapsFor(kAssumedDescriptors);
    }
    return connectionCapsFor(limit.rlim_cur);
}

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

std::vector<asio::io_context*> RelayHttpServer::contexts() const {
    std::vector<asio::io_context*> all;
    for (const auto& context : impl_->contexts) all.push_back(context.get());
    return all;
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
    impl_->stopSessions();
}

}  // namespace lecternix::relay
