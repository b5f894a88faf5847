/*
 * Sends one request over a new socket, then serves that socket and the probe's output from a
 * single poll loop on the calling thread. Lines go to onLine from inside the loop, so a slow
 * callback holds up both the next line's time and closedAt.
 */
#include "support/probed_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace lecternix::test_support {

ProbedTap tapWatchingProbe(
    std::uint16_t port, const std::string& request, ChildProcess& probe,
    std::chrono::steady_clock::time_point limit,
    const std::function<bool(const std::string& line, std::chrono::steady_clock::time_point)>&
        onLine) {
    using Clock = std::chrono::steady_clock;
    ProbedTap tap;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tap.sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
    // When connecting or sending failed, the loop still runs for the probe's lines alone.
    bool socketOpen = tap.sent;
    bool probeDone = false;
    while ((socketOpen || !probeDone) && Clock::now() < limit) {
        // poll skips a negative descriptor, so a finished socket no longer wakes the loop while
        // the probe goes on.
        pollfd ready[2] = {{probe.outputFd(), POLLIN, 0}, {socketOpen ? fd : -1, POLLIN, 0}};
        // The 50 ms timeout brings the loop back to its check of the limit when nothing arrives.
        if (poll(ready, 2, 50) <= 0) continue;
        if (ready[0].revents != 0) {
            // Taken before reading, so the lines drained in this pass share one arrival time.
            const Clock::time_point arrived = Clock::now();
            if (!probe.readAvailable()) break;
            while (const std::optional<std::string> line = probe.takeLine()) {
                if (onLine(*line, arrived)) probeDone = true;
            }
        }
        if (ready[1].revents != 0) {
            char buffer[1024];
            const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
            if (length > 0) {
                tap.answer.append(buffer, static_cast<std::size_t>(length));
            } else {
                socketOpen = false;
                tap.closed = true;
                tap.closedAt = Clock::now();
            }
        }
    }
    close(fd);
    return tap;
}

}  // namespace lecternix::test_support
