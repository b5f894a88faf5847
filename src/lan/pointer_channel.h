#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "pointer/pointer_motion.h"

namespace lecternix {

// The pointer route's WebSocket sessions and the motion they bring. Each text message is one
// move {"dx":..,"dy":..,"ms":..} (numbers; see PadMove), clamped and accelerated into one
// PointerMotion on the worker it arrived on. At most one main-thread task is pending at a time:
// it takes the whole motion gathered until it runs and moves the pointer once, so a flood of
// moves, a slow main thread or a vanished phone never queues more than that one task, and a key
// press posted meanwhile waits behind one pointer move at most. A message that is no move closes
// its session with 1007; the WebSocket binding closes the other faults itself (see
// WebSocketHandlers). While the pointer cannot move, each session is told so in one text message
// {"pointer":false,"reason":".."}: when it opens, and when a move was refused.
//
// Shared by reference (std::shared_ptr): sessions and posted tasks hold it only weakly.
// Threads: `setPointer` and `setIdleTimeout` on the main thread before the first session; `refusal`
// and `serve` on any thread; the pointer's `move` is called on the main thread only.
class PointerChannel : public std::enable_shared_from_this<PointerChannel> {
public:
    struct Pointer {
        // Any thread: none while the pointer can move, else why it cannot.
        std::function<std::optional<std::string>()> refusal;
        // Main thread: moves the pointer by whole pixels.
        std::function<PressOutcome(int dx, int dy)> move;
    };

    static constexpr std::size_t kMaxMessageBytes = 1024;
    // A phone that vanished without closing releases its socket after this.
    static constexpr std::chrono::milliseconds kIdleTimeout{30000};
    static constexpr std::string_view kNoPointerReason =
        "the keyboard backend cannot move the pointer now";

    // Always made with std::make_shared. `mainThread` must outlive the channel.
    explicit PointerChannel(MainThreadExecutor& mainThread);
    PointerChannel(const PointerChannel&) = delete;
    PointerChannel& operator=(const PointerChannel&) = delete;

    void setPointer(Pointer pointer) { pointer_ = std::move(pointer); }
    // Main thread, before the first session: a session that received nothing for `idle` (more
    // than zero; kIdleTimeout unless set) is closed.
    void setIdleTimeout(std::chrono::milliseconds idle) { idleTimeout_ = idle; }

    // Any thread. None while the pointer can move; without a pointer set, kNoPointerReason.
    std::optional<std::string> refusal() const;

    // The connection's worker, with the whole upgrade request read: serves `connection` as one
    // phone's pointer session.
    void serve(const std::shared_ptr<NetworkConnection>& connection, std::string request);

    // Any thread. Adds the move in `text`; false, adding nothing, when it is no move.
    bool takeMessage(std::string_view text);

    // The message that tells a phone the pointer cannot move, with `reason`.
    static std::string refusalMessage(std::string_view reason);

private:
    void postDispatch();
    // Main thread: moves the pointer by what was gathered.
    void dispatch();
    void tellRefusal(const std::string& reason);

    MainThreadExecutor& mainThread_;
    Pointer pointer_;
    std::chrono::milliseconds idleTimeout_ = kIdleTimeout;

    std::mutex mutex_;
    PointerMotion motion_;          // guarded by mutex_
    bool dispatchPending_ = false;  // guarded by mutex_
    // Guarded by mutex_: the open sessions, to tell a refusal to.
    std::vector<std::weak_ptr<WebSocketSession>> sessions_;
};

}  // namespace lecternix
