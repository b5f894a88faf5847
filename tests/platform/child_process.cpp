/*
 * Runs a program with one of its descriptors on a pipe and hands the output back line by line. The
 * object owns both the process id and the read end, with -1 marking either as given up. Bytes read
 * past a newline wait in the buffer for the next call.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace lecternix::test_support {

std::optional<ChildProcess> ChildProcess::start(std::vector<std::string> argv, int outputFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Done before the pointers below are taken, since a replacement may move the string's storage.
    // With outputFd 3, "@FD@" becomes "3".
    for (std::string& argument : argv) {
        const auto at = argument.find("@FD@");
        if (at != std::string::npos) argument.replace(at, 4, std::to_string(outputFd));
    }
    std::vector<char*> args;
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so only the write end reaches the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], outputFd);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the pipe would never report its end after the child
    // exits.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    return ChildProcess(pid, fds[0]);
}

// The source is left with -1 in both, so its destructor neither signals the child nor closes the
// pipe.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      readFd_(std::exchange(other.readFd_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess::~ChildProcess() {
    stop();
    if (readFd_ >= 0) close(readFd_);
}

void ChildProcess::stop() {
    // Makes a second call harmless, and keeps kill() from getting 0 or -1, which address whole
    // groups of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Buffered text comes first: after one read of "a\nb\nc", two calls return "a" and "b",
        // and "c" waits for its newline.
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{readFd_, POLLIN, 0};
        // A time-out or an interrupting signal leads back to the deadline check above.
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        const ssize_t got = read(readFd_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace lecternix::test_support
