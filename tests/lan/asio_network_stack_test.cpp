#include "platform/asio/asio_network_stack.h"
#include "support/free_ports.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net_test_support.h"

namespace lecternix::test {
namespace {

using testing::PortBlocker;

using namespace std::chrono_literals;

// Collects values handed over on worker threads; the test thread waits for them with a deadline.
template <typename T>
class Inbox {
public:
    // Notifies under the lock, so a waiter that then destroys the inbox cannot race the call.
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }

    std::optional<T> take(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return next_ < values_.size(); })) {
            return std::nullopt;
        }
        return values_[next_++];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
    std::size_t next_ = 0;
};

// Starts `listener`, whose connections get `serve`, and returns its first state.
std::optional<ListenerState> startListener(
    NetworkListener& listener, Inbox<ListenerState>& states,
    std::function<void(std::shared_ptr<NetworkConnection>)> serve = nullptr) {
    listener.setStateHandler([&states](ListenerState state) { states.put(state); });
    if (serve) listener.setNewConnectionHandler(std::move(serve));
    listener.start();
    return states.take();
}

// Answers whatever comes first with "bye", then closes: the receiver's side closes first.
void answerByeOnce(const std::shared_ptr<NetworkConnection>& connection) {
    connection->receive(64, 10s, [connection](ReceiveStatus, const std::string&) {
        connection->send("bye", [connection] { connection->cancel(); });
    });
}

TEST(AsioNetworkStack, TwoReceiversNeverListenOnTheSamePortAtOnce) {
    Inbox<ListenerState> firstStates;
    AsioNetworkStack first(2);
    AsioNetworkStack second(2);
    auto listener = first.createListener(0);
    ASSERT_EQ(startListener(*listener, firstStates), ListenerState::Ready);
    const std::optional<std::uint16_t> port = listener->boundPort();
    ASSERT_TRUE(port);

    for (AsioNetworkStack* stack : {&first, &second}) {
        SCOPED_TRACE(stack == &first ? "same stack" : "another stack");
        Inbox<ListenerState> rivalStates;
        auto rival = stack->createListener(*port);
        EXPECT_EQ(startListener(*rival, rivalStates), ListenerState::Failed);
        EXPECT_FALSE(rival->boundPort());
        rival->cancel();
    }
    listener->cancel();
}

// Every worker holds a descriptor of its own for the listening socket; cancelling must close
// them all, or the port stays taken while the receiver runs on.
TEST(AsioNetworkStack, ACancelledListenerFreesItsPortWhileTheStackRunsOn) {
    Inbox<ListenerState> states;
    AsioNetworkStack stack(4);
    auto listener = stack.createListener(0);
    ASSERT_EQ(startListener(*listener, states, answerByeOnce), ListenerState::Ready);
    const std::uint16_t port = listener->boundPort().value_or(0);
    ASSERT_NE(port, 0);
    // Connections at once, so that more than one worker takes a turn at accepting.
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([port] {
            for (int n = 0; n < 25; ++n) EXPECT_EQ(exchange("127.0.0.1", port, "hi"), "bye");
        });
    }
    for (std::thread& client : clients) client.join();

    listener->cancel();
    // The closing runs on the workers, so the port comes free soon after, not at once. The
    // connections the receiver closed linger in TIME_WAIT, which a receiver's listener ignores.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::optional<ListenerState> state;
    do {
        Inbox<ListenerState> nextStates;
        auto next = stack.createListener(port);
        state = startListener(*next, nextStates);
        next->cancel();
        if (state != ListenerState::Ready) std::this_thread::sleep_for(10ms);
    } while (state != ListenerState::Ready && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(state, ListenerState::Ready) << "a worker still holds the listening socket";
}

// The cancel lands at a different moment of the start each round: before the bind, during it,
// or while the helpers are being handed their descriptors. Whichever, every worker's descriptor
// must be closed while the listener still exists.
TEST(AsioNetworkStack, AListenerCancelledWhileItStartsFreesItsPort) {
    std::vector<PortBlocker> range = testing::reserveFreeRange(1);
    ASSERT_EQ(range.size(), 1u);
    const std::uint16_t port = range.front().port();
    range.front().release();
    AsioNetworkStack stack(4);
    constexpr int kRounds = 400;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto listener = stack.createListener(port);
        listener->start();
        for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
        listener->cancel();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        std::optional<PortBlocker> blocker(std::in_place, port);
        while (!blocker->holds() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            blocker.emplace(port);
        }
        ASSERT_TRUE(blocker->holds()) << "a worker still holds the cancelled listener's socket";
    }
}

TEST(AsioNetworkStack, ARestartedReceiverRebindsAPortWhoseConnectionsLingerInTimeWait) {
    std::uint16_t port = 0;
    {
        Inbox<ListenerState> states;
        AsioNetworkStack stack(2);
        auto listener = stack.createListener(0);
        ASSERT_EQ(startListener(*listener, states, answerByeOnce), ListenerState::Ready);
        port = listener->boundPort().value_or(0);
        ASSERT_NE(port, 0);
        // The receiver closes first, so its side of the connection stays in TIME_WAIT.
        EXPECT_EQ(exchange("127.0.0.1", port, "hello"), std::optional<std::string>("bye"));
        listener.reset();
    }
    ASSERT_FALSE(PortBlocker(port).holds()) << "the old connection should hold the port";

    Inbox<ListenerState> states;
    AsioNetworkStack restarted(2);
    auto listener = restarted.createListener(port);
    EXPECT_EQ(startListener(*listener, states), ListenerState::Ready);
    EXPECT_EQ(listener->boundPort(), std::optional<std::uint16_t>(port));
    listener->cancel();
}

TEST(AsioNetworkStack, AReadDeliversAtMostTheAskedBytesOrNoneAfterItsTimeout) {
    Inbox<ListenerState> states;
    Inbox<std::string> reads;
    AsioNetworkStack stack(2);
    auto listener = stack.createListener(0);
    ASSERT_EQ(startListener(*listener, states,
                            [&reads](const std::shared_ptr<NetworkConnection>& connection) {
                                connection->receive(
                                    5, 300ms, [&reads, connection](ReceiveStatus, std::string b) {
                                        reads.put(std::move(b));
                                        connection->cancel();
                                    });
                            }),
              ListenerState::Ready);
    const std::uint16_t port = listener->boundPort().value_or(0);

    Client talker("127.0.0.1", port);
    ASSERT_TRUE(talker.valid());
    ASSERT_TRUE(talker.send("0123456789"));
    const std::optional<std::string> first = reads.take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->empty());
    EXPECT_LE(first->size(), 5u);
    EXPECT_TRUE(std::string("01234").starts_with(*first));

    Client silent("127.0.0.1", port);
    ASSERT_TRUE(silent.valid());
    EXPECT_EQ(reads.take(), std::optional<std::string>(""));
    EXPECT_EQ(silent.readUntilClosed(), std::optional<std::string>(""));
    listener->cancel();
}

// An answer beyond what the socket buffers hold goes out as the peer reads it; to a peer that
// never reads, the send ends at the time-out of the read before it. The reader's time-out leaves
// it ample time to read it all; the second connection's is short.
TEST(AsioNetworkStack, AnAnswerBeyondTheSocketBuffersGoesOutWholeOrEndsAtTheReadTimeout) {
    Inbox<ListenerState> states;
    Inbox<bool> sendsDone;
    const auto answer = std::make_shared<const std::string>(32u << 20, 'x');
    std::atomic<int> connections{0};
    AsioNetworkStack stack(2);
    auto listener = stack.createListener(0);
    const auto serve = [&sendsDone, &connections,
                        answer](const std::shared_ptr<NetworkConnection>& c) {
        const auto timeout = connections.fetch_add(1) == 0 ? 30s : 500ms;
        c->receive(64, timeout, [&sendsDone, answer, c](ReceiveStatus, const std::string&) {
            c->send(*answer, [&sendsDone, c] {
                sendsDone.put(true);
                c->cancel();
            });
        });
    };
    ASSERT_EQ(startListener(*listener, states, serve), ListenerState::Ready);
    const std::uint16_t port = listener->boundPort().value_or(0);

    Client reader("127.0.0.1", port);
    ASSERT_TRUE(reader.send("hi"));
    const std::optional<std::string> whole = reader.readUntilClosed(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), answer->size());
    EXPECT_TRUE(sendsDone.take());

    Client stuck("127.0.0.1", port);
    ASSERT_TRUE(stuck.send("hi"));
    EXPECT_TRUE(sendsDone.take());
    const std::optional<std::string> part = stuck.readUntilClosed();
    ASSERT_TRUE(part);
    EXPECT_LT(part->size(), answer->size());
    listener->cancel();
}

// Connections that wait together are spread over the workers even when each is over at once,
// which a worker's count of the connections it serves does not tell; one that comes alone is
// served by the worker that accepted it, home.
TEST(AsioNetworkStack, ConnectionsWaitingTogetherSpreadOverTheWorkersWhileALoneOneStaysHome) {
    std::mutex mutex;
    std::condition_variable burstSent;
    bool sent = false;
    Inbox<std::thread::id> home;
    Inbox<std::thread::id> servers;
    AsioNetworkStack stack(2);
    auto listener = stack.createListener(0);
    // Home reports Ready before it first waits for connections: held there, it lets the burst
    // pile up in the backlog.
    listener->setStateHandler([&](ListenerState state) {
        home.put(std::this_thread::get_id());
        if (state != ListenerState::Ready) return;
        std::unique_lock lock(mutex);
        burstSent.wait_for(lock, 10s, [&] { return sent; });
    });
    listener->setNewConnectionHandler([&servers](const std::shared_ptr<NetworkConnection>& c) {
        c->receive(64, 10s, [&servers, c](ReceiveStatus, const std::string&) {
            servers.put(std::this_thread::get_id());
            c->send("bye", [c] { c->cancel(); });
        });
    });
    listener->start();
    const std::optional<std::thread::id> homeThread = home.take();
    ASSERT_TRUE(homeThread);
    const std::uint16_t port = listener->boundPort().value_or(0);
    ASSERT_NE(port, 0);

    constexpr int kBurst = 8;
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<Client>("127.0.0.1", port));
        ASSERT_TRUE(burst.back()->valid());
        ASSERT_TRUE(burst.back()->send("hi"));
    }
    {
        std::lock_guard lock(mutex);
        sent = true;
    }
    burstSent.notify_all();
    std::set<std::thread::id> burstServers;
    for (int i = 0; i < kBurst; ++i) {
        const std::optional<std::thread::id> server = servers.take();
        ASSERT_TRUE(server);
        burstServers.insert(*server);
    }
    EXPECT_EQ(burstServers.size(), 2u);
    for (const auto& client : burst) EXPECT_EQ(client->readUntilClosed(), "bye");

    for (int i = 0; i < 3; ++i) {
        Client lone("127.0.0.1", port);
        ASSERT_TRUE(lone.send("hi"));
        EXPECT_EQ(lone.readUntilClosed(), "bye");
        EXPECT_EQ(servers.take(), homeThread);
    }
    listener->cancel();
}

}  // namespace
}  // namespace lecternix::test
