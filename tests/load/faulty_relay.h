#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace lecternix::load {

// A misbehaving relay on 127.0.0.1 with a free port, served by one thread until destroyed.
class FaultyRelay {
public:
    enum class Behaviour {
        Silent,       // accepts, reads what comes and never answers
        Reset,        // accepts and at once closes with a TCP reset
        EndlessBody,  // answers "200 OK" with no length and then sends bytes without end
    };

    // Binds and starts serving; `port()` is 0 when the socket could not be set up.
    explicit FaultyRelay(Behaviour behaviour);
    FaultyRelay(const FaultyRelay&) = delete;
    FaultyRelay& operator=(const FaultyRelay&) = delete;
    ~FaultyRelay();

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Body bytes sent so far (EndlessBody).
    std::uint64_t bodyBytesSent() const { return bodyBytes_.load(); }

private:
    void serve();

    Behaviour behaviour_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<std::uint64_t> bodyBytes_{0};
    std::thread thread_;
};

}  // namespace lecternix::load
