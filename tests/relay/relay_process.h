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

namespace lecternix::relay::test {

using namespace std::chrono_literals;

// A child process with its stdout on a pipe. The destructor ends it by its PID (SIGTERM, then
// SIGKILL after two seconds) and reaps it.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ChildProcess() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line on stdout within `limit`, or none.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[1024];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Ends the child; its exit status, or -1 when it had to be killed or was already reaped.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }

    // False once the child has ended (and then it is reaped).
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// The relay program on 127.0.0.1 with a port of the kernel's choosing.
class RelayProcess {
public:
    // `wrapper` runs the relay, e.g. {"/usr/bin/prlimit", "--nofile=1024:1024"}.
    explicit RelayProcess(std::vector<std::string> options = {},
                          std::vector<std::string> wrapper = {})
        : process_(arguments(std::move(options), std::move(wrapper))) {
        const std::optional<std::string> line = process_.readLine();
        const std::string marker = "listening on http://127.0.0.1:";
        const std::size_t at = line ? line->find(marker) : std::string::npos;
        if (at != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
        }
    }

    // A relay that does not end cleanly on SIGTERM (a crash, or a sanitizer's report in an
    // instrumented build) fails the test that ran it.
    ~RelayProcess() {
        const int status = process_.stop();
        if (port_ != 0 && status != 0) ADD_FAILURE() << "the relay ended with status " << status;
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    ChildProcess& process() { return process_; }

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

    ChildProcess process_;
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
