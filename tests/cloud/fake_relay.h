#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lecternix::testing {

// Starts tests/cloud/fake_relay.py (an HTTPS relay on 127.0.0.1 with a certificate made by the
// openssl tool) as a child process and talks to its control port. The child is ended by its PID
// when this object goes, and it also exits on its own when this process dies.
class FakeRelay {
public:
    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    // False when the relay did not come up; `error()` then says why.
    bool ok() const { return httpsPort_ != 0; }
    const std::string& error() const { return error_; }

    // "https://127.0.0.1:<port>"
    std::string base() const;
    // The PEM file of the CA that signed the relay's certificate.
    const std::string& caFile() const { return caFile_; }

    void setCreateReply(std::string_view body);
    // One body per poll, in order, each sent with 200 OK; the last one is repeated.
    void setPollReplies(const std::vector<std::string>& bodies);
    // One poll answer with its own status line and extra headers.
    struct Answer {
        std::string status = "200 OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // One answer per poll, in order; the last one is repeated.
    void setPollAnswers(const std::vector<Answer>& answers);
    // normal, stall (read the request, never answer), reset (answer with a TCP reset),
    // stream (endless body), huge (a 2 MiB body), hold (every poll waits for `release`).
    void setMode(std::string_view mode);
    // Answers the held `request`-th request (from 0) with `body`.
    void release(int request, std::string_view body);
    // Every poll reply from now on is sent `delay` after its request arrived, with the body
    // that was next when it arrived.
    void setPollDelay(std::chrono::milliseconds delay);
    void clear();

    struct Stats {
        int requests = -1;
        int connections = -1;  // completed TLS handshakes
    };
    Stats stats() const;
    // The index-th request received (from 0), byte for byte.
    std::string request(int index) const;
    // Waits until at least `count` requests arrived; false when `limit` passed first.
    bool waitForRequests(int count, std::chrono::milliseconds limit) const;

private:
    std::string control(std::string_view method, std::string_view path,
                        std::string_view body = {}) const;

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int httpsPort_ = 0;
    int controlPort_ = 0;
    std::string caFile_;
    std::string error_;
};

}  // namespace lecternix::testing
