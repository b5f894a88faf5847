#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lecternix::test_support {

// A child process whose stdout (or another descriptor) the test reads line by line.
// The destructor stops it with SIGTERM and reaps it.
class ChildProcess {
public:
    // Starts `argv[0]` (searched in PATH) with its descriptor `outputFd` on a pipe; when
    // `outputFd` is not 1, the text "@FD@" in the arguments is replaced by that number.
    // Returns none when the program cannot be started.
    static std::optional<ChildProcess> start(std::vector<std::string> argv, int outputFd = 1);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    // The next line without its newline, or none when `timeout` passes or the pipe closes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    // Stops the child now (SIGTERM) and waits for it to end.
    void stop();

private:
    ChildProcess(pid_t pid, int readFd) : pid_(pid), readFd_(readFd) {}

    pid_t pid_;
    int readFd_;
    std::string buffered_;
};

}  // namespace lecternix::test_support
