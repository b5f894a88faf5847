#include "shell/services/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace lecternix {
namespace {

// Runs `body` in a child process and returns its exit status: blockStopSignals changes the
// process for good, so each case gets a process of its own.
template <typename Body>
int inChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Bit 0: SIGINT blocked; bit 1: SIGTERM blocked.
int blockedStopSignals() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return (sigismember(&mask, SIGINT) == 1 ? 1 : 0) | (sigismember(&mask, SIGTERM) == 1 ? 2 : 0);
}

// The receiver blocks both signals for itself; a program it starts gets the mask the receiver
// was started with, whatever that was (nothing blocked, or one signal, as under nohup).
TEST(StopSignals, ARunBlocksBothAndItsChildrenGetTheMaskItStartedWith) {
    for (const int startedWith : {0, 1, 2, 3}) {
        SCOPED_TRACE("blocked at start: " + std::to_string(startedWith));
        const int seen = inChild([startedWith] {
            sigset_t initial;
            sigemptyset(&initial);
            if ((startedWith & 1) != 0) sigaddset(&initial, SIGINT);
            if ((startedWith & 2) != 0) sigaddset(&initial, SIGTERM);
            pthread_sigmask(SIG_SETMASK, &initial, nullptr);
            blockStopSignals();
            if (blockedStopSignals() != 3) return 100;
            return inChild(blockedStopSignals);
        });
        EXPECT_EQ(seen, startedWith);
    }
}

}  // namespace
}  // namespace lecternix
