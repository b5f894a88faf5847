#include "lan/lan_connection.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lan/lan_responses.h"
#include "lan/request_framing.h"
#include "lan/utf8.h"

namespace lecternix {

namespace {

using Clock = std::chrono::steady_clock;

// Answers a command on its connection, which closes after the answer has gone.
class ConnectionReply final : public CommandReply {
public:
    explicit ConnectionReply(std::shared_ptr<NetworkConnection> connection)
        : connection_(std::move(connection)) {}

    void answer(std::string response) override {
        connection_->send(std::move(response),
                          [connection = connection_] { connection->cancel(); });
    }

private:
    std::shared_ptr<NetworkConnection> connection_;
};

// Sends the answer of a routed request: at once, or for a command once it has been dispatched.
// The command's connection waits at most the dispatch bound; then it claims the reply itself,
// so the command is dropped, and answers "receiver busy". Closing the connection after the
// answer ends that wait.
void answerRequest(const ConnectionTargets& targets,
                   const std::shared_ptr<NetworkConnection>& connection, std::string_view request) {
    RoutedRequest routed = targets.router->route(request);
    if (routed.pointer) {
        targets.pointer->serve(connection, std::string(request));
        return;
    }
    if (!routed.command) {
        // Before the answer goes, so whatever the phone does next comes after it.
        if (routed.statusRead && targets.statusRead != nullptr && *targets.statusRead) {
            (*targets.statusRead)();
        }
        connection->send(std::move(routed.response), [connection] { connection->cancel(); });
        return;
    }
    const Command command = *routed.command;
    auto reply = std::make_shared<ConnectionReply>(connection);
    targets.commands->handOver(command, reply);
    // Armed after the hand-over, which it must not delay. The main thread's answer reaches this
    // worker only after this handler, so its close always finds the wait armed; an answer given
    // here at once (pressed where it arrived, or the queue full) has closed the connection
    // already, and nothing is armed.
    connection->runAfter(CommandQueue::kDispatchBound, [reply = std::move(reply), command] {
        if (!reply->claim()) return;
        reply->answer(commandResponse(
            command, {.pressed = false, .reason = std::string(CommandQueue::kReceiverBusyReason)},
            {}));
    });
}

// Reads on until `received` ends a request (see isCompleteRequest), the peer stops sending or
// `deadline` passes, then answers what came. The read handler holds the targets' owner only
// weakly and the connection strongly; the connection drops the handler once it has run.
void readRequest(ConnectionTargets targets, std::shared_ptr<NetworkConnection> connection,
                 std::string received, Clock::time_point deadline) {
    const auto timeLeft =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(1));
    const std::size_t room = kMaxRequestBytes - received.size();
    NetworkConnection& reader = *connection;
    reader.receive(room, timeLeft,
                   [targets = std::move(targets), connection = std::move(connection),
                    received = std::move(received),
                    deadline](ReceiveStatus status, std::string bytes) mutable {
                       const std::shared_ptr<const void> owner = targets.owner.lock();
                       // No server, the time-out, or nothing before the peer stopped: no answer.
                       if (!owner || status == ReceiveStatus::TimedOut ||
                           (status == ReceiveStatus::Closed && received.empty())) {
                           connection->cancel();
                           return;
                       }
                       if (status == ReceiveStatus::Received) {
                           if (received.empty()) {
                               received = std::move(bytes);
                           } else {
                               received += bytes;
                           }
                           if (!isCompleteRequest(received, kMaxRequestBytes)) {
                               readRequest(std::move(targets), std::move(connection),
                                           std::move(received), deadline);
                               return;
                           }
                       }
                       // Bytes that are not UTF-8 get no answer either.
                       if (!isValidUtf8(received)) {
                           connection->cancel();
                           return;
                       }
                       answerRequest(targets, connection, received);
                   });
}

}  // namespace

void serveConnection(ConnectionTargets targets, std::shared_ptr<NetworkConnection> connection,
                     std::chrono::milliseconds readTimeout) {
    readRequest(std::move(targets), std::move(connection), {}, Clock::now() + readTimeout);
}

}  // namespace lecternix
