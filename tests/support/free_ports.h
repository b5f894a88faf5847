#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lecternix::testing {

// Every port a test listens on, or hands to a receiver it starts, comes from here: a range of
// consecutive ports outside the kernel's ephemeral range, so outgoing connections of tests
// running in parallel cannot take a port between its release and the bind.

// A listening socket that takes one port on every local address, as another receiver would.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port);
    ~PortBlocker() { release(); }
    PortBlocker(PortBlocker&& other) noexcept
        : port_(other.port_), fd_(std::exchange(other.fd_, -1)) {}
    PortBlocker& operator=(PortBlocker&&) = delete;

    std::uint16_t port() const { return port_; }
    bool holds() const { return fd_ >= 0; }
    void release();

private:
    std::uint16_t port_;
    int fd_ = -1;
};

// `count` consecutive ports outside the ephemeral range, all taken by blockers the caller then
// releases as it needs. Retries with other ports while a range is partly taken by someone else;
// empty after 50 tries.
std::vector<PortBlocker> reserveFreeRange(std::size_t count);

// A port to give a receiver as --port: it and every further port the receiver may try were free
// a moment ago. 0 when no such range was found.
std::uint16_t freeReceiverPort();

}  // namespace lecternix::testing
