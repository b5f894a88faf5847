/*
 * Runs a loopback TCP server on its own thread that misbehaves towards HTTP clients in the way the
 * chosen behaviour selects. The constructor opens the sockets and starts the thread; one poll loop
 * then accepts connections and either resets them, feeds them a body without end, or reads and
 * never answers. The destructor wakes that loop through an eventfd and joins it before closing the
 * descriptors both threads use.
 */
#include "faulty_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace lecternix::load {

namespace {

// With no Content-Length and "Connection: close", the body ends only when the connection does. The
// JSON stops inside an open string, so the padding sent later just lengthens that string.
constexpr std::string_view kEndlessHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    "{\"state\":{\"seq\":1,\"pad\":\"";

}  // namespace

FaultyRelay::FaultyRelay(Behaviour behaviour) : behaviour_(behaviour) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, so bind lets the kernel pick a free one and getsockname
    // reads it back.
    if (listenFd_ < 0 || wakeFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // No thread exists after a failed setup, which is why the destructor tests joinable() and
        // each descriptor.
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FaultyRelay::~FaultyRelay() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void FaultyRelay::serve() {
    std::vector<int> clients;
    const std::string padding(16384, 'x');
    for (;;) {
        // Slots 0 and 1 are fixed, so clients start at index 2. A client accepted in this round
        // has no slot until the next.
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int client : clients) {
            short events = behaviour_ == Behaviour::EndlessBody ? POLLIN | POLLOUT : POLLIN;
            fds.push_back({client, events, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        std::vector<int> open;
        if ((fds[1].revents & POLLIN) != 0) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                accepted_.fetch_add(1);
                if (behaviour_ == Behaviour::Reset) {
                    // A zero linger time makes close send a reset instead of an orderly shutdown.
                    linger reset{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::close(client);
                } else {
                    if (behaviour_ == Behaviour::EndlessBody) {
                        ::send(client, kEndlessHead.data(), kEndlessHead.size(), MSG_NOSIGNAL);
                    }
                    open.push_back(client);
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            int client = fds[i].fd;
            bool closed = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
            if (!closed && (fds[i].revents & POLLIN) != 0) {
                char sink[4096];
                ssize_t got = ::recv(client, sink, sizeof sink, 0);
                closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (!closed && (fds[i].revents & POLLOUT) != 0) {
                ssize_t sent = ::send(client, padding.data(), padding.size(), MSG_NOSIGNAL);
                // A non-blocking send may take only part of the padding: if 5000 of 16384 bytes
                // fit, 5000 are counted.
                if (sent > 0) bodyBytes_.fetch_add(static_cast<std::uint64_t>(sent));
                closed = sent < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (closed) {
                ::close(client);
            } else {
                open.push_back(client);
            }
        }
        clients = std::move(open);
    }
    for (int client : clients) ::close(client);
}

}  // namespace lecternix::load
