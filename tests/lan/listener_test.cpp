/*
 * Runs the LAN server on real loopback sockets and checks which ports it tries, when it reports
 * success or exhaustion, and how its listener ends. AsioNetworkStack works on its own threads,
 * RecordingStack wraps it to note ports and states and to hold or inject events, and
 * ManualExecutor plays the main thread, running posted tasks when a test calls runAll(). A test
 * therefore starts the server, waits for a recorded state or a posted task, and only then runs the
 * tasks and looks at the results.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_http_server.h"
#include "net_test_support.h"
#include "platform/asio/asio_network_stack.h"
#include "support/fakes.h"
#include "support/free_ports.h"

namespace lecternix::test {
namespace {

using testing::FakeTrust;
using testing::ManualExecutor;
using testing::PortBlocker;
using testing::reserveFreeRange;
using namespace std::chrono_literals;

// The preferred port plus the further attempts: 6 + 1 = 7 ports.
constexpr std::size_t kWholeRange = LanHttpServer::kFurtherPortAttempts + 1;

// The consecutive ports a server should ask for, in order: portsFrom(5000, 3) is 5000, 5001, 5002.
std::vector<std::uint16_t> portsFrom(std::uint16_t first, std::size_t count) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) ports.push_back(static_cast<std::uint16_t>(first + i));
    return ports;
}

// True only if a connection was made and the reply has status 200; a failed exchange gives no
// answer and counts as false.
bool answersPage(std::uint16_t port) {
    const std::optional<std::string> answer = exchange("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n");
    return answer && answer->starts_with("HTTP/1.1 200 OK\r\n");
}

// A server on a real stack; the recording layer shows which ports it asked for and how each
// listener ended. What the workers touch is declared before the stack, which joins them first.
class PortBindingTest : public ::testing::Test {
protected:
    ManualExecutor mainThread_;
    FakeTrust trust_;
    std::vector<std::uint16_t> completions_;
    AsioNetworkStack asio_{2};
    // Holds a reference to asio_ and is itself passed to the server by pointer, so these three
    // members must stay in this order.
    RecordingStack stack_{asio_};
    std::shared_ptr<LanHttpServer> server_ =
        std::make_shared<LanHttpServer>(mainThread_, trust_, &stack_);

    // The callback touches completions_ without a lock, which is fine because it runs inside
    // runAll() on the test's thread.
    void start(std::uint16_t preferredPort) {
        server_->start(preferredPort, [this](std::uint16_t port) { completions_.push_back(port); });
    }

    // Lets go of the server while the stack, the executor and the trust object it was given still
    // exist.
    void TearDown() override { server_.reset(); }
};

TEST_F(PortBindingTest, TakenPortsGiveTheNextFreeOneAndTheCompletionRunsOnTheMainThread) {
    // Goes up to 6 because the seventh port is the last one tried. Each round builds its own
    // executor, stack and server, so counts and recorded ports start from nothing.
    for (std::size_t taken : {0u, 1u, 3u, 6u}) {
        SCOPED_TRACE("ports taken before the free one: " + std::to_string(taken));
        ManualExecutor mainThread;
        std::vector<std::uint16_t> completions;
        std::thread::id completionThread;
        AsioNetworkStack asio(2);
        RecordingStack stack(asio);
        auto server = std::make_shared<LanHttpServer>(mainThread, trust_, &stack);
        // Reserves taken + 1 neighbouring ports and frees the last. With taken = 3 and a preferred
        // port p, p to p+2 stay blocked and p+3 is the one the server must reach.
        std::vector<PortBlocker> range = reserveFreeRange(taken + 1);
        ASSERT_EQ(range.size(), taken + 1);
        const std::uint16_t preferred = range.front().port();
        const auto expected = static_cast<std::uint16_t>(preferred + taken);
        range.back().release();

        server->start(preferred, [&](std::uint16_t port) {
            completions.push_back(port);
            completionThread = std::this_thread::get_id();
        });
        ASSERT_TRUE(mainThread.waitForPosted(1));
        // Ready was reported on a worker; the completion waits for the main thread.
        EXPECT_TRUE(completions.empty());
        // The port is already set before the main thread runs its task, so port() is right by the
        // time the completion is called.
        EXPECT_EQ(server->port(), expected);
        mainThread.runAll();

        EXPECT_EQ(completions, std::vector<std::uint16_t>{expected});
        EXPECT_EQ(completionThread, std::this_thread::get_id());
        EXPECT_EQ(stack.portsAsked(), portsFrom(preferred, taken + 1));
        // Seeing the completion is not enough: the last state may be noted a little later, so wait
        // before counting.
        ASSERT_TRUE(stack.waitForStates(taken + 1));
        const auto states = stack.states();
        ASSERT_EQ(states.size(), taken + 1);
        // A failed listener's state is noted after its handler has already started the next
        // port, so neighbouring states may be noted in either order: check each port's own.
        for (const auto& event : states) {
            EXPECT_EQ(event.state,
                      event.port == expected ? ListenerState::Ready : ListenerState::Failed);
        }
        EXPECT_TRUE(answersPage(expected));
    }
}

TEST_F(PortBindingTest, AllSevenPortsTakenGiveNoCompletionButSayWhichPortsWereTried) {
    // The blockers live to the end of the test, so none of the seven ports comes free during the
    // attempts.
    std::vector<PortBlocker> range = reserveFreeRange(kWholeRange);
    ASSERT_EQ(range.size(), kWholeRange);
    const std::uint16_t preferred = range.front().port();

    std::vector<std::pair<std::uint16_t, std::uint16_t>> exhausted;
    server_->start(
        preferred, [this](std::uint16_t port) { completions_.push_back(port); },
        [&](std::uint16_t first, std::uint16_t last) { exhausted.emplace_back(first, last); });
    ASSERT_TRUE(stack_.waitForStates(kWholeRange));
    // The failed states alone do not show that the report of exhaustion has been posted, so this
    // is waited for separately.
    ASSERT_TRUE(mainThread_.waitForPosted(1));

    EXPECT_EQ(stack_.portsAsked(), portsFrom(preferred, kWholeRange));
    for (const auto& event : stack_.states()) EXPECT_EQ(event.state, ListenerState::Failed);
    EXPECT_TRUE(exhausted.empty());  // reported on the main thread
    // Exactly one task: exhaustion is reported once, not once for each failed port.
    EXPECT_EQ(mainThread_.runAll(), 1u);
    EXPECT_EQ(exhausted, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                             {preferred, static_cast<std::uint16_t>(preferred + 6)}}));
    EXPECT_TRUE(completions_.empty());
    // Failed attempts leave port() at the default, neither the preferred port nor the last one
    // tried.
    EXPECT_EQ(server_->port(), LanHttpServer::kDefaultPort);
}

TEST_F(PortBindingTest, AReadyListenerThatFailsLaterMovesOnWithTheAttemptsItCarried) {
    std::vector<PortBlocker> range = reserveFreeRange(2);
    ASSERT_EQ(range.size(), 2u);
    const std::uint16_t preferred = range.front().port();
    // Destroying the blockers frees both ports, so the first attempt succeeds and its neighbour is
    // ready for the retry.
    range.clear();

    start(preferred);
    ASSERT_TRUE(mainThread_.waitForPosted(1));
    mainThread_.runAll();
    ASSERT_EQ(completions_, std::vector<std::uint16_t>{preferred});

    // Injects a failure for the first listener, index 0, after it had reported ready.
    stack_.reportState(0, ListenerState::Failed);
    // The count includes the task already run above, so 2 means one new completion.
    ASSERT_TRUE(mainThread_.waitForPosted(2));
    mainThread_.runAll();

    const auto next = static_cast<std::uint16_t>(preferred + 1);
    // The completion runs again with the new port, so a caller must cope with more than one call.
    EXPECT_EQ(completions_, (std::vector<std::uint16_t>{preferred, next}));
    EXPECT_EQ(server_->port(), next);
    EXPECT_EQ(stack_.portsAsked(), portsFrom(preferred, 2));
    EXPECT_TRUE(answersPage(next));
}

// A server that goes cancels its listener: before it was ready no state is reported, no retry
// runs and nothing reaches the main thread; once it was ready it stops accepting.
TEST_F(PortBindingTest, AServerThatGoesCancelsItsListener) {
    for (bool wasReady : {false, true}) {
        SCOPED_TRACE(wasReady ? "gone after ready" : "gone before ready");
        ManualExecutor mainThread;
        bool completed = false;
        AsioNetworkStack asio(2);
        RecordingStack stack(asio);
        auto server = std::make_shared<LanHttpServer>(mainThread, trust_, &stack);
        std::vector<PortBlocker> range = reserveFreeRange(2);
        ASSERT_EQ(range.size(), 2u);
        const std::uint16_t preferred = range.front().port();
        range.clear();

        // Holding the start lets the server go while its listener is still on the way to being
        // ready.
        if (!wasReady) stack.holdStarts();
        server->start(preferred, [&](std::uint16_t) { completed = true; });
        // The completion is posted but deliberately not run yet; it stays in the queue while the
        // server is destroyed.
        if (wasReady) {
            ASSERT_TRUE(mainThread.waitForPosted(1));
            ASSERT_TRUE(answersPage(preferred));
        }
        // The waiting task must not keep the server alive, or the listener would go on accepting.
        server.reset();
        if (!wasReady) {
            stack.releaseStarts();
            // A listener left running would report ready well within this.
            EXPECT_FALSE(stack.waitForStates(1, 300ms));
        }

        // The cancel completes on a worker: connections are refused within moments.
        bool refused = false;
        // Up to 200 tries with 10 ms between them, so about two seconds at least before giving up.
        for (int i = 0; i < 200 && !refused; ++i) {
            refused = !Client("127.0.0.1", preferred).valid();
            if (!refused) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(refused) << "the listener of a destroyed server still accepts";
        // The Ready noted earlier is the only state in the second round: a cancel reports none of
        // its own.
        EXPECT_EQ(stack.states().size(), wasReady ? 1u : 0u);
        EXPECT_EQ(stack.portsAsked(), std::vector<std::uint16_t>{preferred});
        // Now the queued completion gets its chance. It must do nothing, because its server is
        // gone.
        mainThread.runAll();
        EXPECT_FALSE(completed);
    }
}

}  // namespace
}  // namespace lecternix::test
