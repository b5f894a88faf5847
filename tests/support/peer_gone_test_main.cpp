// The entry point of GoogleTest suites that kill a server under a live client connection: as the
// receiver's and the relay's own entries do, SIGPIPE is ignored, so that a write to the peer that
// went (XCB's and hiredis's writes carry no MSG_NOSIGNAL) fails with EPIPE instead of ending the
// test binary.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
