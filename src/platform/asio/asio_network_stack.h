#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/network.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix {

class AsioWorker;

// The network stack on Boost.Asio: a pool of workers, each one io_context run by one thread.
// A listener waits for connections on one worker, which serves an accepted connection itself
// while it serves no other (a lone tap then wakes no second thread) and otherwise hands it to the
// worker serving the fewest; when connections queue up, the other workers take turns accepting
// too. Every handler of a connection runs on its worker's thread, so no two threads share a
// queue. Listeners bind one dual-stack IPv6 socket (IPv4 where the machine has no IPv6) with
// SO_REUSEADDR, so a restarted receiver rebinds a port whose old connections linger in
// TIME_WAIT, while a port that another socket listens on still fails. A listener short of
// descriptors or memory pauses accepting for a moment and keeps its port. A connection closes
// itself when its read, or the send after it, has not completed within the read's time-out.
//
// Destroying the stack cancels its listeners, stops and joins the workers; it must outlive every
// listener and connection it made (handlers still pending are dropped without being called).
class AsioNetworkStack : public NetworkStack {
public:
    // `workerThreads` workers, at least 1.
    explicit AsioNetworkStack(unsigned workerThreads = defaultWorkerThreads());
    ~AsioNetworkStack() override;
    AsioNetworkStack(const AsioNetworkStack&) = delete;
    AsioNetworkStack& operator=(const AsioNetworkStack&) = delete;

    // Never none: bind errors arrive as the listener's `Failed` state.
    std::shared_ptr<NetworkListener> createListener(std::uint16_t port) override;

    // One worker per core this process may run on (its CPU affinity), at least two, so one slow
    // handler never holds up accepting.
    static unsigned defaultWorkerThreads();

private:
    std::vector<std::unique_ptr<AsioWorker>> workers_;
    std::mutex mutex_;
    std::size_t nextListenerWorker_ = 0;
    std::vector<std::weak_ptr<NetworkListener>> listeners_;
};

}  // namespace lecternix
