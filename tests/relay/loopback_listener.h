#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace lecternix::relay::test {

// A listening TCP socket on 127.0.0.1 at a port of the kernel's choosing, for the small
// stand-in servers of these tests; `fd` is -1 when it could not be made. The caller closes it.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

inline LoopbackListener listenOnLoopback(int backlog) {
    LoopbackListener listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener.fd < 0) return listener;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, backlog) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener.fd);
        return {};
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

}  // namespace lecternix::relay::test
