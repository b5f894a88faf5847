#include <memory>
#include <string>
#include <utility>

#include "lan/lan_http_server.h"
#include "lan/utf8.h"

namespace lecternix {

LanHttpServer::LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                             NetworkStack* network, std::chrono::milliseconds readTimeout)
    : LanHttpServer(mainThread, trust, network) {
    readTimeout_ = readTimeout;
}

// One read of up to kMaxRequestBytes, one answer, then close. The read handler holds the server
// only weakly and the connection strongly; the connection drops the handler once it has run.
void LanHttpServer::handleConnection(std::shared_ptr<NetworkConnection> connection) {
    NetworkConnection& reader = *connection;
    reader.receive(kMaxRequestBytes, readTimeout_,
                   [weakServer = weak_from_this(),
                    connection = std::move(connection)](const std::string& bytes) {
                       const std::shared_ptr<LanHttpServer> server = weakServer.lock();
                       // No server, no bytes (closed, failed or timed out) or bytes that are
                       // not UTF-8: the phone gets no answer at all.
                       if (!server || bytes.empty() || !isValidUtf8(bytes)) {
                           connection->cancel();
                           return;
                       }
                       connection->send(server->routeRequest(bytes),
                                        [connection] { connection->cancel(); });
                   });
}

}  // namespace lecternix
