#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lecternix {

// One accepted TCP connection. All handlers run on worker threads.
class NetworkConnection {
public:
    virtual ~NetworkConnection() = default;

    // Starts one read that completes as soon as 1 to `maxLength` bytes are there. `handler` runs
    // once with those bytes, or with none when the peer closed, the read failed or `timeout`
    // passed first.
    virtual void receive(std::size_t maxLength, std::chrono::milliseconds timeout,
                         std::function<void(std::string bytes)> handler) = 0;

    // Sends all of `bytes` as the last data of the connection; `completion` runs once when the
    // send has been processed, successful or not.
    virtual void send(std::string bytes, std::function<void()> completion) = 0;

    // Closes the connection and frees its resources. Safe to call more than once.
    virtual void cancel() = 0;
};

enum class ListenerState { Ready, Failed };

// A TCP listener on every local interface, IPv4 and IPv6.
class NetworkListener {
public:
    virtual ~NetworkListener() = default;

    // Called on a worker thread with each state change.
    virtual void setStateHandler(std::function<void(ListenerState)> handler) = 0;
    // Called on a worker thread with each accepted connection.
    virtual void setNewConnectionHandler(
        std::function<void(std::shared_ptr<NetworkConnection>)> handler) = 0;
    // Starts listening; the outcome arrives as a state change.
    virtual void start() = 0;
    // Stops listening and drops the handlers. Safe to call more than once.
    virtual void cancel() = 0;
    // The locally bound port, once ready.
    virtual std::optional<std::uint16_t> boundPort() const = 0;
};

class NetworkStack {
public:
    virtual ~NetworkStack() = default;

    // A listener for `port`, or none when one cannot be created.
    virtual std::shared_ptr<NetworkListener> createListener(std::uint16_t port) = 0;
};

}  // namespace lecternix
