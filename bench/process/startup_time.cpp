// Start-up time: from exec of a program to the first line on its stdout that starts with a
// given prefix, then the program is ended (SIGTERM, SIGKILL after 5 s). The commands run in
// turn, one run each per round, so they are measured side by side under the same machine load.
//
// Usage: startup_time RUNS NAME PREFIX COMMAND... [-- NAME PREFIX COMMAND...]...
// Prints each command's median, p10 and p90 in milliseconds and the ratio of the medians to the
// first command's. Exits 1 when a run did not print its line within 10 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
    std::string name;
    std::string prefix;
    std::vector<char*> argv;
    std::vector<double> millis;
};

void endChild(pid_t pid) {
    kill(pid, SIGTERM);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < limit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Milliseconds from spawning `command` to its line, or none.
std::optional<double> runOnce(const Command& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const Clock::time_point begin = Clock::now();
    const int spawned =
        posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::optional<double> millis;
    std::string output;
    const Clock::time_point limit = begin + std::chrono::seconds(10);
    while (!millis && Clock::now() < limit) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t length = read(fds[0], chunk, sizeof chunk);
        if (length <= 0) break;
        const Clock::time_point arrived = Clock::now();
        output.append(chunk, static_cast<std::size_t>(length));
        for (std::size_t start = 0; start < output.size();) {
            const std::size_t end = output.find('\n', start);
            if (end == std::string::npos) break;
            if (output.compare(start, command.prefix.size(), command.prefix) == 0) {
                millis = std::chrono::duration<double, std::milli>(arrived - begin).count();
                break;
            }
            start = end + 1;
        }
    }
    close(fds[0]);
    endChild(pid);
    return millis;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: startup_time RUNS NAME PREFIX COMMAND... [-- ...]\n");
        return 2;
    }
    const int runs = std::clamp(std::atoi(argv[1]), 1, 1000);
    std::vector<Command> commands;
    for (int i = 2; i < argc;) {
        if (i + 2 >= argc) return 2;
        Command command{argv[i], argv[i + 1], {}, {}};
        for (i += 2; i < argc && std::string(argv[i]) != "--"; ++i) command.argv.push_back(argv[i]);
        command.argv.push_back(nullptr);
        commands.push_back(std::move(command));
        ++i;
    }
    signal(SIGPIPE, SIG_IGN);

    for (int run = 0; run < runs; ++run) {
        for (Command& command : commands) {
            const std::optional<double> millis = runOnce(command);
            if (!millis) {
                std::fprintf(stderr, "startup_time: %s printed no \"%s\" line\n",
                             command.name.c_str(), command.prefix.c_str());
                return 1;
            }
            command.millis.push_back(*millis);
        }
    }
    std::printf("start-up, exec to the line, %d runs each, alternating\n", runs);
    const double firstMedian = median(commands.front().millis);
    for (const Command& command : commands) {
        const double middle = median(command.millis);
        std::printf("  %-22s median %7.2f ms  p10 %7.2f  p90 %7.2f  ratio to %s %.2f\n",
                    command.name.c_str(), middle, percentile(command.millis, 0.1),
                    percentile(command.millis, 0.9), commands.front().name.c_str(),
                    middle / firstMedian);
    }
    return 0;
}
