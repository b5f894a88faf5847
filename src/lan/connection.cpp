#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "lan/lan_http_server.h"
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
void answerRequest(LanHttpServer& server, const std::shared_ptr<NetworkConnection>& connection,
                   std::string_view request) {
    RoutedRequest routed = server.routeRequest(request);
    if (!routed.command) {
        connection->send(std::move(routed.response), [connection] { connection->cancel(); });
        return;
    }
    const Command command = *routed.command;
    auto reply = std::make_shared<ConnectionReply>(connection);
    server.handOverCommand(command, reply);
    // Armed after the hand-over, which it must not delay. The main thread's answer reaches this
    // worker only after this handler, so its close always finds the wait armed; an answer given
    // here at once (pressed where it arrived, or the queue full) has closed the connection
    // already, and nothing is armed.
    connection->runAfter(LanHttpServer::kDispatchBound, [reply = std::move(reply), command] {
        if (!reply->claim()) return;
        reply->answer(LanHttpServer::commandResponse(
            command, {.pressed = false, .reason = std::string(LanHttpServer::kReceiverBusyReason)},
            {}));
    });
}

// Reads on until `received` ends a request (see isCompleteRequest), the peer stops sending or
// `deadline` passes, then answers what came. The read handler holds the server only weakly and
// the connection strongly; the connection drops the handler once it has run.
void readRequest(std::weak_ptr<LanHttpServer> weakServer,
                 std::shared_ptr<NetworkConnection> connection, std::string received,
                 Clock::time_point deadline) {
    const auto timeLeft =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds(1));
    const std::size_t room = LanHttpServer::kMaxRequestBytes - received.size();
    NetworkConnection& reader = *connection;
    reader.receive(room, timeLeft,
                   [weakServer = std::move(weakServer), connection = std::move(connection),
                    received = std::move(received),
                    deadline](ReceiveStatus status, std::string bytes) mutable {
                       const std::shared_ptr<LanHttpServer> server = weakServer.lock();
                       // No server, the time-out, or nothing before the peer stopped: no answer.
                       if (!server || status == ReceiveStatus::TimedOut ||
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
                           if (!isCompleteRequest(received, LanHttpServer::kMaxRequestBytes)) {
                               readRequest(std::move(weakServer), std::move(connection),
                                           std::move(received), deadline);
                               return;
                           }
                       }
                       // Bytes that are not UTF-8 get no answer either.
                       if (!isValidUtf8(received)) {
                           connection->cancel();
                           return;
                       }
                       answerRequest(*server, connection, received);
                   });
}

}  // namespace

LanHttpServer::LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                             NetworkStack* network, std::chrono::milliseconds readTimeout)
    : LanHttpServer(mainThread, trust, network) {
    readTimeout_ = readTimeout;
}

void LanHttpServer::handleConnection(std::shared_ptr<NetworkConnection> connection) {
    readRequest(weak_from_this(), std::move(connection), {}, Clock::now() + readTimeout_);
}

}  // namespace lecternix
