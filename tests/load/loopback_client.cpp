#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lecternix::load {

namespace {

// Clamped at 0 because a negative timeout makes `poll` wait forever. Fractions are cut off: 0.9 ms
// left gives 0, a check without waiting.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ClientSocket& ClientSocket::operator=(ClientSocket&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the new one is taken; without the self-check,
        // assigning a socket to itself would close it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

ClientSocket::~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int ClientSocket::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ClientSocket::sendAll(std::string_view bytes) const {
    while (!bytes.empty()) {
        // `send` may take only part of the bytes, so the loop drops what went out and sends the
        // rest. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
        // SIGPIPE that would end the process.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::string> ClientSocket::readToEnd(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    char buffer[16384];
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // On time-out the bytes received so far are dropped.
        if (ready <= 0) return std::nullopt;
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        // A reset counts as the end of the stream, so the caller may get an empty string, which
        // differs from none.
        if (got < 0) return errno == ECONNRESET ? std::optional(received) : std::nullopt;
        if (got == 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

bool ClientSocket::waitForPeerClose(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[256];
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        // EAGAIN means `poll` woke without data to read; the loop waits again under the same
        // deadline.
        if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
}

ClientSocket connectLoopback(std::uint16_t port) {
    ClientSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc < 0 && errno == EINTR);
    // The failed descriptor is closed as `socket` goes out of scope.
    if (rc < 0) return ClientSocket();
    return socket;
}

std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds timeout) {
    ClientSocket socket = connectLoopback(port);
    if (!socket.valid() || !socket.sendAll(request)) return std::nullopt;
    // `timeout` starts here, after connecting and sending, and covers the reading alone.
    return socket.readToEnd(timeout);
}

// "HTTP/1.1 200 OK\r\n..." gives "200 OK"; without a line break the whole remainder is returned.
std::string statusOf(std::string_view response) {
    constexpr std::string_view prefix = "HTTP/1.1 ";
    if (response.substr(0, prefix.size()) != prefix) return {};
    response.remove_prefix(prefix.size());
    return std::string(response.substr(0, response.find("\r\n")));
}

std::optional<std::size_t> acceptQueueLength(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // column names
        // "sl local_address remote_address st tx_queue:rx_queue ..." with hexadecimal fields;
        // for a listening socket (st 0A) rx_queue is the accept queue.
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.rfind(':');
            const std::size_t queueColon = queues.find(':');
            if (state != "0A" || colon == std::string::npos || queueColon == std::string::npos) {
                continue;
            }
            // Both numbers are hexadecimal: local "0100007F:1F90" is port 8080, and queues
            // "00000000:00000003" give 3.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            return std::stoul(queues.substr(queueColon + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

std::size_t openFileDescriptors() {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    // The directory stream itself held one descriptor while it was being read.
    return count > 0 ? count - 1 : 0;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t totalPages = 0;
    std::size_t residentPages = 0;
    statm >> totalPages >> residentPages;
    // statm counts pages: 500 resident pages of 4096 bytes give 2048000. An unreadable file gives
    // 0.
    return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t raiseOpenFileLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        // With a soft limit of 1024 and 2512 wanted, a hard limit of 4096 gives 2512 and one of
        // 2000 gives 2000. The limit is read back afterwards, so a refused change shows in the
        // result.
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace lecternix::load
