#include "platform/focus/sway_focused_window.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lecternix {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
// 6 bytes of magic, then payload length and message type at 4 bytes each: 14 bytes, in requests
// and replies alike.
constexpr std::size_t kHeaderBytes = kMagic.size() + 2 * sizeof(std::uint32_t);

// Closes its descriptor when it goes.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A stream socket may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
// makes a closed peer an error here instead of a SIGPIPE that could end the process.
bool sendAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Succeeds only with exactly `size` bytes. A peer that closes early (0) or a timeout (-1) fails,
// while an interrupted call is repeated.
bool receiveAll(int fd, char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Depth-first through the tree; bounded by the reply's own nesting, which the parser limits.
const nlohmann::json* findFocused(const nlohmann::json& node) {
    if (!node.is_object()) return nullptr;
    if (const auto focused = node.find("focused");
        focused != node.end() && focused->is_boolean() && focused->get<bool>()) {
        // Points into the caller's document, which must outlive the result.
        return &node;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const nlohmann::json& child : *list) {
            if (const nlohmann::json* found = findFocused(child)) return found;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> askSwayTree(const std::string& socketPath) {
    sockaddr_un address{};
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return std::nullopt;
    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::nullopt;
    timeval timeout{};
    timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SwayFocusedWindow::kReplyTimeout)
            .count());
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }

    std::array<char, kHeaderBytes> header{};
    const std::uint32_t noPayload = 0;
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    std::memcpy(header.data() + kMagic.size(), &noPayload, sizeof noPayload);
    std::memcpy(header.data() + kMagic.size() + sizeof noPayload, &kGetTree, sizeof kGetTree);
    if (!sendAll(socket.fd(), header.data(), header.size())) return std::nullopt;

    if (!receiveAll(socket.fd(), header.data(), header.size())) return std::nullopt;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, header.data() + kMagic.size(), sizeof length);
    std::memcpy(&type, header.data() + kMagic.size() + sizeof length, sizeof type);
    if (std::string_view(header.data(), kMagic.size()) != kMagic || type != kGetTree ||
        length > SwayFocusedWindow::kMaxReplyBytes) {
        return std::nullopt;
    }
    std::string tree(length, '\0');
    if (!receiveAll(socket.fd(), tree.data(), tree.size())) return std::nullopt;
    return tree;
}

SwayFocusedWindow::SwayFocusedWindow(std::string socketPath) : socketPath_(std::move(socketPath)) {}

std::optional<std::string> SwayFocusedWindow::focusedWindowTitle() {
    const std::optional<std::string> tree = askSwayTree(socketPath_);
    return tree ? focusedNodeName(*tree) : std::nullopt;
}

SwayFocusedProcess::SwayFocusedProcess(std::string socketPath)
    : socketPath_(std::move(socketPath)) {}

std::optional<std::int64_t> SwayFocusedProcess::focusedProcess() {
    const std::optional<std::string> tree = askSwayTree(socketPath_);
    return tree ? focusedNodeProcess(*tree) : std::nullopt;
}

std::optional<std::string> focusedNodeName(std::string_view tree) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(tree, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    const nlohmann::json* focused = findFocused(json);
    if (focused == nullptr) return std::nullopt;
    const auto name = focused->find("name");
    if (name == focused->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::optional<std::int64_t> focusedNodeProcess(std::string_view tree) {
    const nlohmann::json json = nlohmann::json::parse(tree, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    const nlohmann::json* focused = findFocused(json);
    if (focused == nullptr) return std::nullopt;
    const auto pid = focused->find("pid");
    if (pid == focused->end() || !pid->is_number_integer()) return std::nullopt;
    const std::int64_t value = pid->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return value;
}

}  // namespace lecternix
