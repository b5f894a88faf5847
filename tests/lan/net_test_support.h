#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"

namespace lecternix::test {

using namespace std::chrono_literals;

// A decorator over a real stack that records what the server asks of it and what the listeners
// report, and can hold listener starts and accepted connections back until the test releases
// them. It must outlive the listeners it hands out.
class RecordingStack : public NetworkStack {
public:
    struct StateEvent {
        std::uint16_t port;
        ListenerState state;
    };

    explicit RecordingStack(NetworkStack& inner);
    // Cancels the listeners it handed out, so none reports to a recorder that is gone.
    ~RecordingStack() override;

    std::shared_ptr<NetworkListener> createListener(std::uint16_t port) override;

    std::vector<std::uint16_t> portsAsked() const;
    std::vector<StateEvent> states() const;
    // Waits until `count` state changes have been handled by the server's handler.
    bool waitForStates(std::size_t count, std::chrono::milliseconds timeout = 10s);
    // Waits until `count` accepted connections have been handed to the server.
    bool waitForHandedOver(std::size_t count, std::chrono::milliseconds timeout = 10s);
    // Waits until `count` accepted connections are being held back.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout = 10s);

    // While on, listeners do not really start and accepted connections are not handed over
    // until the matching release; releases run on the calling thread.
    void holdStarts();
    void releaseStarts();
    void holdConnections();
    void releaseConnections();

    // Calls the state handler of the `index`-th listener created, as its binding would.
    void reportState(std::size_t index, ListenerState state);

private:
    struct Record;
    class Listener;

    NetworkStack& inner_;
    // Shared with the handlers given to the real listeners, which may still be running on a
    // worker thread when this stack goes.
    const std::shared_ptr<Record> record_;
};

// A blocking TCP client socket to a loopback address, closed on destruction.
class Client {
public:
    // Connects to `host` ("127.0.0.1" or "::1"); `valid()` is false when that fails.
    Client(const std::string& host, std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Sends all of `bytes`; false when the connection refused them.
    bool send(std::string_view bytes);
    // Ends the sending side, as a phone that closes without sending anything.
    void shutdownSend();
    // Everything the server sends until it closes the connection, or none when it has not closed
    // within `timeout`. A reset after the data counts as the close.
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 10s);
    // What the server sends next: the bytes there once some have come (up to 64 KiB), "" when
    // it has closed the connection, none when nothing came within `timeout`.
    std::optional<std::string> readSome(std::chrono::milliseconds timeout = 10s);
    // True when the server has reset the connection (an error is pending on the socket), which
    // it does when it closes with input of ours still unread.
    bool wasReset() const;

private:
    int fd_ = -1;
};

// One request on its own connection; the whole answer, or none when the server did not close.
std::optional<std::string> exchange(const std::string& host, std::uint16_t port,
                                    std::string_view request);

// True when this machine can listen and connect on ::1.
bool hasIPv6Loopback();

// The answer split into its head (without the blank line) and the bytes after it.
struct Answer {
    std::string head;
    std::string body;
    std::optional<std::size_t> contentLength;
};
std::optional<Answer> splitAnswer(const std::string& bytes);

}  // namespace lecternix::test
