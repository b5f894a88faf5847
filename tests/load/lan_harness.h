#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lan/lan_http_server.h"
#include "platform/asio/asio_network_stack.h"
#include "pumped_main_thread.h"

namespace lecternix::load {

// The LAN server on the Asio stack, listening on a port the system picks, with the test's
// thread as its main thread and every dispatched command counted by name.
class LanHarness {
public:
    // Starts listening and waits up to 10 s for the listener; `port()` is 0 when it never
    // became ready.
    explicit LanHarness(std::chrono::milliseconds readTimeout = LanHttpServer::kReadTimeout)
        : network_(std::make_unique<AsioNetworkStack>()),
          server_(
              std::make_shared<LanHttpServer>(mainThread_, trust_, network_.get(), readTimeout)) {
        server_->setOnCommand([this](std::span<const Command> commands) {
            DispatchReport report;
            for (const Command command : commands) {
                ++dispatched_[std::string(commandName(command))];
                report.outcomes.push_back({.pressed = true, .reason = {}});
            }
            return report;
        });
        server_->start(0, [this](std::uint16_t port) { port_ = port; });
        mainThread_.pumpUntil([this] { return port_ != 0; }, std::chrono::seconds(10));
    }

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return server_->token(); }
    PumpedMainThread& mainThread() { return mainThread_; }

    // A complete command request for `command` with the right key.
    std::string commandRequest(std::string_view command) const {
        return "POST /api/lan-cmd?k=" + server_->token() + "&cmd=" + std::string(command) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    }

    // Main thread only: how often each command reached `onCommand`.
    std::map<std::string, std::size_t>& dispatched() { return dispatched_; }
    std::size_t dispatchedTotal() const {
        std::size_t total = 0;
        for (const auto& entry : dispatched_) total += entry.second;
        return total;
    }

private:
    class TrustedProcess : public TrustQuery {
    public:
        bool isTrusted() override { return true; }
    };

    PumpedMainThread mainThread_;
    TrustedProcess trust_;
    std::unique_ptr<AsioNetworkStack> network_;
    std::shared_ptr<LanHttpServer> server_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::size_t> dispatched_;
};

}  // namespace lecternix::load
