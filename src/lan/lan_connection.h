#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lan/command_queue.h"
#include "lan/pointer_channel.h"
#include "lan/request_router.h"
#include "platform/network.h"

namespace lecternix {

// What one connection's request goes to: the router that answers it and, for an accepted
// command, the queue that takes it to the keys, for the pointer route the channel that serves it
// from then on. `owner` is what keeps them alive (the server);
// a connection holds it only weakly, and does nothing more once it is gone.
struct ConnectionTargets {
    std::weak_ptr<const void> owner;
    const RequestRouter* router = nullptr;
    CommandQueue* commands = nullptr;
    PointerChannel* pointer = nullptr;
    // Runs on the worker for each request the status route answers, before the answer goes;
    // may be null.
    const std::function<void()>* statusRead = nullptr;
};

// Serves one accepted connection: reads until the head is complete (CRLF CRLF) and, when it has
// a valid Content-Length, until the body has come, at most kMaxRequestBytes within `readTimeout`;
// then one answer, then close; the pointer route's request instead makes the connection a
// WebSocket of the pointer channel (PointerChannel::serve). A command's answer waits for its
// dispatch, at most CommandQueue::kDispatchBound, after which the connection answers "receiver
// busy" itself. Nothing answers a request that timed out, ended empty or is not UTF-8. On the
// connection's worker thread.
void serveConnection(ConnectionTargets targets, std::shared_ptr<NetworkConnection> connection,
                     std::chrono::milliseconds readTimeout);

}  // namespace lecternix
