#include "net_test_support.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lecternix::test {

struct RecordingStack::Record {
    using ConnectionHandler = std::function<void(std::shared_ptr<NetworkConnection>)>;

    // A state is noted before the server's handler runs, because a failure's handler starts the
    // next attempt, whose own state may be reported before this handler returns: noting after it
    // would record the two out of order.
    void noteState(std::uint16_t port, ListenerState state) {
        std::lock_guard lock(mutex);
        // No waiter is woken here: the waits look at the two counts and the held connections, not
        // at this list.
        states.push_back({port, state});
    }

    // Counted apart from `states`, so a waiter that sees the count knows the handler has returned
    // and its effects can be checked.
    void noteStateHandled() {
        {
            std::lock_guard lock(mutex);
            ++statesHandled;
        }
        changed.notify_all();
    }

    void noteHandedOver() {
        {
            std::lock_guard lock(mutex);
            ++handedOver;
        }
        changed.notify_all();
    }

    // The predicate runs with the mutex held, so it reads the fields directly and must not call a
    // method that locks. False means the timeout passed with the predicate still unmet.
    template <typename Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }

    // Guards the data fields below; the condition variable waits on it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint16_t> portsAsked;
    std::vector<StateEvent> states;
    std::size_t statesHandled = 0;
    // Weak, because the listeners own the record in turn. Entries are not erased, so an index
    // keeps naming the same listener after that one has gone.
    std::vector<std::weak_ptr<Listener>> listeners;
    // Strong, so a listener whose start is held lives until the release even if the server lets go
    // of it.
    std::vector<std::shared_ptr<Listener>> heldStarts;
    // Each connection is kept with the handler that was to receive it, so the release needs no
    // listener.
    std::vector<std::pair<ConnectionHandler, std::shared_ptr<NetworkConnection>>> heldConnections;
    std::size_t handedOver = 0;
    bool holdStarts = false;
    bool holdConnections = false;
};

class RecordingStack::Listener : public NetworkListener,
                                 public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<Record> record, std::shared_ptr<NetworkListener> inner,
             std::uint16_t port)
        : record_(std::move(record)), inner_(std::move(inner)), port_(port) {}

    // The handler is kept twice: a copy here, which `reportState` calls and `cancel` clears, and
    // one inside the callback given to the inner listener. That callback captures the record and
    // the port instead of `this`, so it does not depend on the wrapper's lifetime.
    void setStateHandler(std::function<void(ListenerState)> handler) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
        }
        inner_->setStateHandler(
            [record = record_, port = port_, handler = std::move(handler)](ListenerState state) {
                record->noteState(port, state);
                handler(state);
                record->noteStateHandled();
            });
    }

    void setNewConnectionHandler(Record::ConnectionHandler handler) override {
        inner_->setNewConnectionHandler([record = record_, handler = std::move(handler)](
                                            std::shared_ptr<NetworkConnection> connection) {
            {
                std::lock_guard lock(record->mutex);
                if (record->holdConnections) {
                    // The handler is copied, not moved, because this callback runs again for the
                    // next connection.
                    record->heldConnections.emplace_back(handler, std::move(connection));
                    record->changed.notify_all();
                    return;
                }
            }
            handler(std::move(connection));
            record->noteHandedOver();
        });
    }

    void start() override {
        {
            std::lock_guard lock(record_->mutex);
            if (record_->holdStarts) {
                // Needs the wrapper to be owned by a shared_ptr already, which `createListener`
                // sees to.
                record_->heldStarts.push_back(shared_from_this());
                return;
            }
        }
        // Called after unlocking: a state reported from inside the start would lock the record's
        // mutex again.
        inner_->start();
    }

    // Skips the hold check, so a released start cannot be queued a second time.
    void startInner() { inner_->start(); }

    // After this, `reportState` still records a state for this listener but finds no handler to
    // call.
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            handler_ = nullptr;
        }
        inner_->cancel();
    }

    std::optional<std::uint16_t> boundPort() const override { return inner_->boundPort(); }

    std::uint16_t port() const { return port_; }

    // Returns a copy so that the caller runs it without `mutex_`; a handler that cancels its own
    // listener would otherwise deadlock.
    std::function<void(ListenerState)> handler() {
        std::lock_guard lock(mutex_);
        return handler_;
    }

private:
    const std::shared_ptr<Record> record_;
    const std::shared_ptr<NetworkListener> inner_;
    const std::uint16_t port_;
    std::mutex mutex_;
    std::function<void(ListenerState)> handler_;
};

RecordingStack::RecordingStack(NetworkStack& inner)
    : inner_(inner), record_(std::make_shared<Record>()) {}

// The list is copied out first, because a callback caused by a cancel would need the record's
// mutex.
RecordingStack::~RecordingStack() {
    std::vector<std::weak_ptr<Listener>> listeners;
    {
        std::lock_guard lock(record_->mutex);
        listeners = record_->listeners;
    }
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->cancel();
    }
}

std::shared_ptr<NetworkListener> RecordingStack::createListener(std::uint16_t port) {
    std::shared_ptr<NetworkListener> inner = inner_.createListener(port);
    std::lock_guard lock(record_->mutex);
    // Noted even when the inner stack returns no listener. If the first port fails and the second
    // works, two ports are listed but index 0 of `reportState` is the second port's listener.
    record_->portsAsked.push_back(port);
    if (!inner) return nullptr;
    auto listener = std::make_shared<Listener>(record_, std::move(inner), port);
    record_->listeners.push_back(listener);
    return listener;
}

std::vector<std::uint16_t> RecordingStack::portsAsked() const {
    std::lock_guard lock(record_->mutex);
    return record_->portsAsked;
}

std::vector<RecordingStack::StateEvent> RecordingStack::states() const {
    std::lock_guard lock(record_->mutex);
    return record_->states;
}

// The count runs from construction, so waiting for 2 after three handled states returns at once.
bool RecordingStack::waitForStates(std::size_t count, std::chrono::milliseconds timeout) {
    return record_->waitFor(timeout, [&] { return record_->statesHandled >= count; });
}

bool RecordingStack::waitForHandedOver(std::size_t count, std::chrono::milliseconds timeout) {
    return record_->waitFor(timeout, [&] { return record_->handedOver >= count; });
}

bool RecordingStack::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) {
    return record_->waitFor(timeout, [&] { return record_->heldConnections.size() >= count; });
}

void RecordingStack::holdStarts() {
    std::lock_guard lock(record_->mutex);
    record_->holdStarts = true;
}

// Clearing the flag and taking the list under one lock means a concurrent start is either in the
// list or goes straight through, never left behind.
void RecordingStack::releaseStarts() {
    std::vector<std::shared_ptr<Listener>> held;
    {
        std::lock_guard lock(record_->mutex);
        record_->holdStarts = false;
        held.swap(record_->heldStarts);
    }
    for (const auto& listener : held) listener->startInner();
}

void RecordingStack::holdConnections() {
    std::lock_guard lock(record_->mutex);
    record_->holdConnections = true;
}

void RecordingStack::releaseConnections() {
    decltype(record_->heldConnections) held;
    {
        std::lock_guard lock(record_->mutex);
        record_->holdConnections = false;
        held.swap(record_->heldConnections);
    }
    // Runs unlocked, so a connection accepted meanwhile on another thread may reach the server
    // before one still in this list.
    for (auto& [handler, connection] : held) {
        handler(std::move(connection));
        record_->noteHandedOver();
    }
}

void RecordingStack::reportState(std::size_t index, ListenerState state) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(record_->mutex);
        if (index < record_->listeners.size()) listener = record_->listeners[index].lock();
    }
    // With an index out of range or a listener already gone nothing is recorded, so a wait for
    // this state would time out.
    if (!listener) return;
    record_->noteState(listener->port(), state);
    if (auto handler = listener->handler()) handler(state);
    record_->noteStateHandled();
}

Client::Client(const std::string& host, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    // A colon occurs only in the IPv6 form. An early return below leaves `fd_` at -1.
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // Only numeric addresses give 1; a name such as "localhost" is refused.
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return;
        length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Without this limit a server that stops reading would block `send` for good once the buffers
    // are full.
    timeval sendLimit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing the descriptor twice.
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
        // into an error instead of a SIGPIPE that ends the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void Client::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

bool Client::wasReset() const {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call may say false for the same reset.
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
}

std::optional<std::string> Client::readUntilClosed(std::chrono::milliseconds timeout) {
    // One deadline covers the whole read; a server that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd item{fd_, POLLIN, 0};
        const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
        if (ready < 0) return received;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Zero is an orderly close and a negative value a failure such as a reset; both return
        // what has arrived.
        return received;
    }
}

std::optional<std::string> Client::readSome(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd item{fd_, POLLIN, 0};
        const int ready = ::poll(&item, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return std::nullopt;
        if (ready < 0) return std::string();
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
}

std::optional<std::string> exchange(const std::string& host, std::uint16_t port,
                                    std::string_view request) {
    Client client(host, port);
    // A failed connect or send also gives none.
    if (!client.valid() || !client.send(request)) return std::nullopt;
    return client.readUntilClosed();
}

bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0 from the zeroed address lets the system choose a free one.
    const bool usable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(fd, 1) == 0;
    ::close(fd);
    return usable;
}

std::optional<Answer> splitAnswer(const std::string& bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    Answer answer{bytes.substr(0, headEnd), bytes.substr(headEnd + 4), std::nullopt};
    // The leading line break ties the match to the start of a field; case and the single space
    // must match exactly.
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const std::size_t field = answer.head.find(kField);
    if (field != std::string::npos) {
        const char* begin = answer.head.data() + field + kField.size();
        const char* end = answer.head.data() + answer.head.size();
        std::size_t length = 0;
        const auto [last, error] = std::from_chars(begin, end, length);
        // "12" at the end of the head or before a "\r" counts; "12x" leaves the length unset.
        if (error == std::errc() && (last == end || *last == '\r')) answer.contentLength = length;
    }
    return answer;
}

}  // namespace lecternix::test
