// Prints freeReceiverPort() for the test scripts (browser harness, Python end-to-end test), so
// they draw their ports by the same rule as the C++ tests. Exits 1 when none was found.
#include <cstdio>

#include "support/free_ports.h"

int main() {
    const std::uint16_t port = lecternix::testing::freeReceiverPort();
    if (port == 0) return 1;
    std::printf("%u\n", static_cast<unsigned>(port));
    return 0;
}
