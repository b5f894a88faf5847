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
                       connection->send(server->routeRequest(received),
                                        [connection] { connection->cancel(); });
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
