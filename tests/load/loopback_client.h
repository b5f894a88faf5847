#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace lecternix::load {

// A connected TCP socket on 127.0.0.1, closed when destroyed. Move-only.
class ClientSocket {
public:
    ClientSocket() = default;
    explicit ClientSocket(int fd) : fd_(fd) {}
    ClientSocket(ClientSocket&& other) noexcept : fd_(other.release()) {}
    ClientSocket& operator=(ClientSocket&& other) noexcept;
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    ~ClientSocket();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release();

    // Sends all of `bytes`; false when the peer is gone.
    bool sendAll(std::string_view bytes) const;
    // Reads until the peer closes or `timeout` passes; none on time-out or a read error.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout) const;
    // True once the peer has closed (read returns 0 or a reset) within `timeout`, without
    // consuming more than a probe's worth of data.
    bool waitForPeerClose(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
};

// A blocking connect to 127.0.0.1:`port`; an invalid socket when it fails.
ClientSocket connectLoopback(std::uint16_t port);

// One whole cycle: connect, send `request`, read to the end, close. None when any part fails or
// `timeout` passes.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds timeout);

// The status line's code and reason ("200 OK"), empty when `response` has no HTTP/1.1 status line.
std::string statusOf(std::string_view response);

// Connections waiting in the accept queue of the socket listening on `port`, from
// /proc/net/tcp and /proc/net/tcp6; none when no listening socket on that port is found.
std::optional<std::size_t> acceptQueueLength(std::uint16_t port);

// Checks `done()` every few milliseconds until it holds or `timeout` passes; returns whether it
// held.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Entries of /proc/self/fd: the open file descriptors of this process.
std::size_t openFileDescriptors();

// Resident set size of this process in bytes, from /proc/self/statm.
std::size_t residentBytes();

// Raises the soft limit on open files to at least `wanted`, or to the hard limit when that is
// lower. Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

}  // namespace lecternix::load
