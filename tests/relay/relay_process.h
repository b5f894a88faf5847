#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace lecternix::relay::test {

using namespace std::chrono_literals;

using test_support::ChildProcess;

// The relay program on 127.0.0.1 with a port of the kernel's choosing.
class RelayProcess {
public:
    // `wrapper` runs the relay, e.g. {"/usr/bin/prlimit", "--nofile=1024:1024"}.
    explicit RelayProcess(std::vector<std::string> options = {},
                          std::vector<std::string> wrapper = {})
        : process_(ChildProcess::start(arguments(std::move(options), std::move(wrapper)))) {
        const std::optional<std::string> line = process_ ? process_->readLine() : std::nullopt;
        const std::string marker = "listening on http://127.0.0.1:";
        const std::size_t at = line ? line->find(marker) : std::string::npos;
        if (at != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
        }
    }

    // A relay that does not end cleanly on SIGTERM (a crash, or a sanitizer's report in an
    // instrumented build) fails the test that ran it.
    ~RelayProcess() {
        const int status = process_ ? process_->stop() : -1;
        if (port_ != 0 && status != 0) ADD_FAILURE() << "the relay ended with status " << status;
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The relay's process; there is one whenever `port` is not 0.
    ChildProcess& process() { return *process_; }

private:
    static std::vector<std::string> arguments(std::vector<std::string> options,
                                              std::vector<std::string> wrapper) {
        std::vector<std::string> argv = std::move(wrapper);
        for (const char* argument :
             {LECTERNIX_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--threads", "2"}) {
            argv.emplace_back(argument);
        }
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    std::optional<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// A connected TCP socket from `source` (an address of 127.0.0.0/8, port of the kernel's choosing)
// to 127.0.0.1:`port`, or -1.
inline int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One connection from `source` to 127.0.0.1:`port`: sends `bytes`, returns everything read
// until the relay closes or `limit` passes.
inline std::string sendRaw(std::uint16_t port, const std::string& bytes,
                           std::chrono::milliseconds limit = 5s, const char* source = "127.0.0.1") {
    const int fd = connectFrom(source, port);
    if (fd < 0) return {};
    std::string answer;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace lecternix::relay::test
