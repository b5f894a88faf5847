// Preloaded into the receiver by a test: signalfd(2) fails as on a kernel or in a sandbox that
// does not offer it, and says so on stderr so the test knows the shim was used.
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

extern "C" int signalfd(int, const sigset_t*, int) {
    static const char kNote[] = "signalfd refused by the test shim\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    errno = ENOSYS;
    return -1;
}
