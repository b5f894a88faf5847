#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "product/platform_texts.h"
#include "product/product_facts.h"

namespace lecternix {

// The LAN receiver: access token, request router, connection handling and listener.
// Shared by reference (std::shared_ptr); every handler it gives to the platform holds only a
// std::weak_ptr to it and does nothing once it is gone.
//
// Threads: `token` never changes after construction and is read from any thread; `port` is
// written on worker threads and read whole from the main thread; `keyProfile` is written on the
// main thread and read whole on worker threads; `onCommand` is written and called on the main
// thread only.
class LanHttpServer : public std::enable_shared_from_this<LanHttpServer> {
public:
    using CommandCallback = std::function<void(const std::string& command)>;
    using StartCompletion = std::function<void(std::uint16_t port)>;
    // The first and the last port tried, when none of them could be bound.
    using NoFreePortHandler = std::function<void(std::uint16_t firstPort, std::uint16_t lastPort)>;

    static constexpr std::uint16_t kDefaultPort = kProductDefaultPort;
    static constexpr int kFurtherPortAttempts = kProductFurtherPortAttempts;
    // The highest preferred port whose whole range of attempts stays within 65535.
    static constexpr std::uint16_t kHighestPreferredPort = 65535 - kFurtherPortAttempts;
    static constexpr std::size_t kMaxRequestBytes = 16384;
    // A connection whose request has not been read by then is closed without an answer, so
    // idle connections cannot pile up until the process runs out of descriptors.
    static constexpr std::chrono::milliseconds kReadTimeout{10000};

    // Draws the token; cannot fail. Always create the server with std::make_shared: command
    // hand-overs reach it through weak_from_this() and are dropped for a server not so owned.
    // `mainThread` and `trust` must outlive the server. `network` is needed only by `start`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust,
                  NetworkStack* network = nullptr);
    // As above, with connections closed when their read has not completed within `readTimeout`
    // (more than zero) instead of `kReadTimeout`.
    LanHttpServer(MainThreadExecutor& mainThread, TrustQuery& trust, NetworkStack* network,
                  std::chrono::milliseconds readTimeout);
    // Cancels the current listener, so a server that is gone no longer holds its port.
    ~LanHttpServer();
    LanHttpServer(const LanHttpServer&) = delete;
    LanHttpServer& operator=(const LanHttpServer&) = delete;

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_.load(); }
    void setPort(std::uint16_t port) { port_.store(port); }
    // The key profile the status route reports as "keys"; the dispatcher's, kept in step by it.
    KeyProfile keyProfile() const { return keyProfile_.load(); }
    void setKeyProfile(KeyProfile profile) { keyProfile_.store(profile); }
    const CommandCallback& onCommand() const { return onCommand_; }
    void setOnCommand(CommandCallback callback) { onCommand_ = std::move(callback); }

    // The complete response text for one request text. Never fails; safe on several threads at
    // once. An accepted command is handed to `onCommand` later, on the main thread.
    std::string routeRequest(std::string_view request);

    // Main thread. Binds `preferredPort` or one of the next six ports; `completion` runs on the
    // main thread with the bound port each time a listener becomes ready. `noFreePort`, when
    // given, runs on the main thread once the last port could not be bound either.
    void start(std::uint16_t preferredPort, StartCompletion completion,
               NoFreePortHandler noFreePort = {});

    // Serves one accepted connection: reads until the head is complete (CRLF CRLF) and, when it
    // has a valid Content-Length, until the body has come, at most `kMaxRequestBytes` within the
    // read time-out; then one answer, then close.
    void handleConnection(std::shared_ptr<NetworkConnection> connection);

    // The handset page served for GET of "/", with this platform's texts.
    static std::string_view mobileHandsetHtml();
    // The handset page with the top bar and status line of `texts`.
    static std::string handsetPageFor(const PlatformTexts& texts);

    // The IPv4 address phones should use, or "127.0.0.1" when none qualifies.
    static std::string primaryLanIPv4();
    // As `primaryLanIPv4`, but none when the machine's interfaces or routes could not be read
    // (out of descriptors, say), so that a caller can keep the address it has.
    static std::optional<std::string> readPrimaryLanIPv4();

private:
    void tryBind(std::uint16_t port, int attemptsLeft, StartCompletion completion);
    // Posts `noFreePort_` with the range that ended at `lastPort` with `attemptsLeft` unused.
    void reportNoFreePort(std::uint16_t lastPort, int attemptsLeft);
    static std::string httpResponse(std::string_view status, std::string_view contentType,
                                    std::string_view body);

    std::shared_ptr<NetworkListener> listener_;
    std::atomic<std::uint16_t> port_{kDefaultPort};
    std::atomic<KeyProfile> keyProfile_{KeyProfile::Arrows};
    const std::string token_;
    CommandCallback onCommand_;
    NoFreePortHandler noFreePort_;  // set by `start` on the main thread, read only there

    MainThreadExecutor& mainThread_;
    TrustQuery& trust_;
    NetworkStack* network_;
    std::chrono::milliseconds readTimeout_ = kReadTimeout;
};

// Draws an access token: 8 characters, each uniform over "abcdefghjkmnpqrstuvwxyz23456789".
std::string drawAccessToken();

}  // namespace lecternix
