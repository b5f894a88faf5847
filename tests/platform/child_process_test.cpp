// The child-process helper the process tests and probes share: what it starts a child with is
// what those tests rely on (an environment entry that preloads a shim, a lowered descriptor
// limit); a helper that dropped one would let them pass without testing anything.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lecternix::test_support {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StartsTheChildWithWhatItWasAskedFor) {
    const struct {
        const char* name;
        const char* script;
        ChildOptions options;
        const char* line;
    } cases[] = {
        {"an entry added and one replaced",
         R"(echo "$LECTERNIX_CHILD_TEST|$HOME")",
         {.environment = {"LECTERNIX_CHILD_TEST=added", "HOME=/replaced"}},
         "added|/replaced"},
        {"a lowered descriptor limit", "ulimit -Sn", {.descriptorLimit = 64}, "64"},
        {"output on another descriptor", "echo stdout; echo on-@FD@ >&3", {.outputFd = 3}, "on-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ChildProcess> child =
            ChildProcess::start({"/bin/sh", "-c", c.script}, c.options);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->readLine(5s), c.line);
    }
}

TEST(ChildProcess, ReadsLinesUpToAPrefixAndKeepsTheExitStatus) {
    std::optional<ChildProcess> child =
        ChildProcess::start({"/bin/sh", "-c", "printf 'a\\nb: x\\nc\\n'; exit 3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->waitForLine("b: ", 5s), "b: x");
    EXPECT_EQ(child->readLine(5s), "c");
    EXPECT_EQ(child->readLine(5s), std::nullopt);
    for (int i = 0; i < 500 && child->running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->stop(), 3);
}

TEST(ChildProcess, StopEndsAChildThatIgnoresSigterm) {
    std::optional<ChildProcess> child =
        ChildProcess::start({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->readLine(5s), "ready");
    EXPECT_EQ(child->stop(), -1);
    EXPECT_FALSE(child->running());
}

}  // namespace
}  // namespace lecternix::test_support
