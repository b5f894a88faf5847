#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace lecternix::test_support {

namespace {

// This process's environment with `extra` (NAME=VALUE) put over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        if (!replaced) entries.emplace_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(std::vector<std::string> argv,
                                                ChildOptions options) {
    if (argv.empty()) return std::nullopt;
    for (std::string& argument : argv) {
        const auto at = argument.find("@FD@");
        if (at != std::string::npos) argument.replace(at, 4, std::to_string(options.outputFd));
    }
    // Everything the child needs is made here: between fork and exec it only makes system
    // calls, as a child of a process with threads must.
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> envp = pointersTo(environment);
    rlimit limit{};
    if (options.descriptorLimit) {
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(*options.descriptorLimit, limit.rlim_max);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so only these reach the program.
        if (fds[1] == options.outputFd) {
            fcntl(fds[1], F_SETFD, 0);
        } else {
            dup2(fds[1], options.outputFd);
        }
        if (null >= 0) dup2(null, STDIN_FILENO);
        if (options.descriptorLimit) setrlimit(RLIMIT_NOFILE, &limit);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    if (null >= 0) close(null);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    return ChildProcess(pid, fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      readFd_(std::exchange(other.readFd_, -1)),
      exitStatus_(other.exitStatus_),
      buffered_(std::move(other.buffered_)),
      lastReadAt_(other.lastReadAt_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    stop();
    if (readFd_ >= 0) close(readFd_);
    pid_ = std::exchange(other.pid_, -1);
    readFd_ = std::exchange(other.readFd_, -1);
    exitStatus_ = other.exitStatus_;
    buffered_ = std::move(other.buffered_);
    lastReadAt_ = other.lastReadAt_;
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
    if (readFd_ >= 0) close(readFd_);
}

void ChildProcess::reaped(int status) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
}

bool ChildProcess::running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) reaped(status);
    return pid_ > 0;
}

int ChildProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() >= limit) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped(status);
    }
    return exitStatus_.value_or(-1);
}

bool ChildProcess::readAvailable() {
    char chunk[4096];
    const ssize_t got = read(readFd_, chunk, sizeof chunk);
    if (got <= 0) return false;
    lastReadAt_ = Clock::now();
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> ChildProcess::takeLine() {
    const auto newline = buffered_.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::string line = buffered_.substr(0, newline);
    buffered_.erase(0, newline + 1);
    return line;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    return waitForLine("", timeout);
}

std::optional<std::string> ChildProcess::waitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (std::optional<std::string> line = takeLine()) {
            if (line->starts_with(prefix)) return line;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (readFd_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd readable{readFd_, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready > 0 && !readAvailable()) return std::nullopt;
    }
}

}  // namespace lecternix::test_support
