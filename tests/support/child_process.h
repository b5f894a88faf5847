#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lecternix::test_support {

// How a ChildProcess starts.
struct ChildOptions {
    // The child's descriptor that goes to the pipe the test reads; when it is not 1, the text
    // "@FD@" in the arguments is replaced by its number.
    int outputFd = 1;
    // NAME=VALUE entries put into the child's environment over this process's.
    std::vector<std::string> environment = {};
    // A soft limit on the child's open files, kept within its hard limit.
    std::optional<rlim_t> descriptorLimit = std::nullopt;
};

// A child process whose output the test, benchmark or probe reads line by line: stdin from
// /dev/null, one descriptor (stdout by default) on a pipe, the rest inherited. The destructor
// stops it (see `stop`). Not thread-safe; any one thread.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLineWait{10000};

    // Starts `argv[0]` (searched in PATH when it has no slash) with `options`. None when the
    // pipe cannot be made or the process cannot be forked; a program that cannot be run ends at
    // once with status 127.
    static std::optional<ChildProcess> start(std::vector<std::string> argv,
                                             ChildOptions options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    // Stops this one's child first.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The next line without its newline, or none when `timeout` passes or the pipe closes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = kLineWait);
    // The next line that starts with `prefix`, lines before it dropped; none as for readLine.
    // With a time-out of zero, only the lines already read are looked at.
    std::optional<std::string> waitForLine(std::string_view prefix,
                                           std::chrono::milliseconds timeout);

    // For watching the pipe beside other descriptors: its read end, to poll; `readAvailable`
    // reads once what is there (false when the child has closed it), and `takeLine` gives the
    // next whole line read so far.
    int outputFd() const { return readFd_; }
    bool readAvailable();
    std::optional<std::string> takeLine();
    // When the bytes last read came off the pipe.
    Clock::time_point lastReadAt() const { return lastReadAt_; }

    // Sends `number` to the child, while it runs.
    void signal(int number) const;
    // False once the child has ended (it is then reaped, and `stop` gives its status).
    bool running();
    // Ends the child: SIGCONT and SIGTERM, then SIGKILL after two seconds; reaps it. Its exit
    // status, or -1 when it was killed by a signal or had to be killed.
    int stop();

private:
    ChildProcess(pid_t pid, int readFd) : pid_(pid), readFd_(readFd) {}
    // Keeps the status of a reaped child.
    void reaped(int status);

    pid_t pid_;
    int readFd_;
    std::optional<int> exitStatus_;  // once reaped: its exit status, -1 for a signal
    std::string buffered_;
    Clock::time_point lastReadAt_;
};

}  // namespace lecternix::test_support
