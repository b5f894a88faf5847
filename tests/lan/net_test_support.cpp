#include "net_test_support.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lecternix::test {

void ManualExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++postedCount_;
    }
    posted_.notify_all();
}

bool ManualExecutor::waitForPosted(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [&] { return postedCount_ >= count; });
}

std::size_t ManualExecutor::postedCount() const {
    std::lock_guard lock(mutex_);
    return postedCount_;
}

std::size_t ManualExecutor::runAll() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

class RecordingStack::Listener : public NetworkListener,
                                 public std::enable_shared_from_this<Listener> {
public:
    Listener(RecordingStack& stack, std::shared_ptr<NetworkListener> inner, std::uint16_t port)
        : stack_(stack), inner_(std::move(inner)), port_(port) {}

    void setStateHandler(std::function<void(ListenerState)> handler) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
        }
        inner_->setStateHandler(
            [stack = &stack_, port = port_, handler = std::move(handler)](ListenerState state) {
                handler(state);
                stack->noteState(port, state);
            });
    }

    void setNewConnectionHandler(
        std::function<void(std::shared_ptr<NetworkConnection>)> handler) override {
        inner_->setNewConnectionHandler([stack = &stack_, handler = std::move(handler)](
                                            std::shared_ptr<NetworkConnection> connection) {
            {
                std::lock_guard lock(stack->mutex_);
                if (stack->holdConnections_) {
                    stack->heldConnections_.emplace_back(handler, std::move(connection));
                    stack->changed_.notify_all();
                    return;
                }
            }
            handler(std::move(connection));
            stack->noteHandedOver();
        });
    }

    void start() override {
        {
            std::lock_guard lock(stack_.mutex_);
            if (stack_.holdStarts_) {
                stack_.heldStarts_.push_back(shared_from_this());
                return;
            }
        }
        inner_->start();
    }

    void startInner() { inner_->start(); }

    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            handler_ = nullptr;
        }
        inner_->cancel();
    }

    std::optional<std::uint16_t> boundPort() const override { return inner_->boundPort(); }

    std::uint16_t port() const { return port_; }

    std::function<void(ListenerState)> handler() {
        std::lock_guard lock(mutex_);
        return handler_;
    }

private:
    RecordingStack& stack_;
    const std::shared_ptr<NetworkListener> inner_;
    const std::uint16_t port_;
    std::mutex mutex_;
    std::function<void(ListenerState)> handler_;
};

RecordingStack::~RecordingStack() {
    std::vector<std::weak_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
    }
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->cancel();
    }
}

std::shared_ptr<NetworkListener> RecordingStack::createListener(std::uint16_t port) {
    std::shared_ptr<NetworkListener> inner = inner_.createListener(port);
    std::lock_guard lock(mutex_);
    portsAsked_.push_back(port);
    if (!inner) return nullptr;
    auto listener = std::make_shared<Listener>(*this, std::move(inner), port);
    listeners_.push_back(listener);
    return listener;
}

std::vector<std::uint16_t> RecordingStack::portsAsked() const {
    std::lock_guard lock(mutex_);
    return portsAsked_;
}

std::vector<RecordingStack::StateEvent> RecordingStack::states() const {
    std::lock_guard lock(mutex_);
    return states_;
}

bool RecordingStack::waitForStates(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return states_.size() >= count; });
}

bool RecordingStack::waitForHandedOver(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handedOver_ >= count; });
}

bool RecordingStack::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return heldConnections_.size() >= count; });
}

void RecordingStack::releaseStarts() {
    std::vector<std::shared_ptr<Listener>> held;
    {
        std::lock_guard lock(mutex_);
        holdStarts_ = false;
        held.swap(heldStarts_);
    }
    for (const auto& listener : held) listener->startInner();
}

void RecordingStack::releaseConnections() {
    decltype(heldConnections_) held;
    {
        std::lock_guard lock(mutex_);
        holdConnections_ = false;
        held.swap(heldConnections_);
    }
    for (auto& [handler, connection] : held) {
        handler(std::move(connection));
        noteHandedOver();
    }
}

void RecordingStack::reportState(std::size_t index, ListenerState state) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(mutex_);
        if (index < listeners_.size()) listener = listeners_[index].lock();
    }
    if (!listener) return;
    if (auto handler = listener->handler()) handler(state);
    noteState(listener->port(), state);
}

void RecordingStack::setFlag(bool& flag, bool value) {
    std::lock_guard lock(mutex_);
    flag = value;
}

void RecordingStack::noteState(std::uint16_t port, ListenerState state) {
    {
        std::lock_guard lock(mutex_);
        states_.push_back({port, state});
    }
    changed_.notify_all();
}

void RecordingStack::noteHandedOver() {
    {
        std::lock_guard lock(mutex_);
        ++handedOver_;
    }
    changed_.notify_all();
}

Client::Client(const std::string& host, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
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
    timeval sendLimit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void Client::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::readUntilClosed(std::chrono::milliseconds timeout) {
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
        return received;
    }
}

std::optional<std::string> exchange(const std::string& host, std::uint16_t port,
                                    std::string_view request) {
    Client client(host, port);
    if (!client.valid() || !client.send(request)) return std::nullopt;
    return client.readUntilClosed();
}

PortBlocker::PortBlocker(std::uint16_t port) : port_(port) {
    // Dual-stack where the machine has IPv6, so the port is taken on every address at once.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int bound = -1;
    if (fd_ >= 0) {
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd_, 4) != 0) {
        release();
        return;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

void PortBlocker::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<PortBlocker> reserveFreeRange(std::size_t count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<PortBlocker> range;
        range.emplace_back(0);
        if (!range.front().holds()) continue;
        const std::uint32_t base = range.front().port();
        if (base + count - 1 > 65535) continue;
        for (std::size_t i = 1; i < count; ++i) {
            range.emplace_back(static_cast<std::uint16_t>(base + i));
            if (!range.back().holds()) break;
        }
        if (range.size() == count && range.back().holds()) return range;
    }
    return {};
}

bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool usable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(fd, 1) == 0;
    ::close(fd);
    return usable;
}

std::optional<Answer> splitAnswer(const std::string& bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    Answer answer{bytes.substr(0, headEnd), bytes.substr(headEnd + 4), std::nullopt};
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const std::size_t field = answer.head.find(kField);
    if (field != std::string::npos) {
        const char* begin = answer.head.data() + field + kField.size();
        const char* end = answer.head.data() + answer.head.size();
        std::size_t length = 0;
        const auto [last, error] = std::from_chars(begin, end, length);
        if (error == std::errc() && (last == end || *last == '\r')) answer.contentLength = length;
    }
    return answer;
}

}  // namespace lecternix::test
