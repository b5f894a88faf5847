#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_limits.h"
#include "relay/relay_options.h"
#include "relay/room_store.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix::relay {

class RedisConnection;
struct RedisCommand;

// Rooms and counters in Redis, shared by every relay that names the same server. A room is the
// hash "room:" + PIN (key, total, seq, slide, blackout, created in ms) with a sliding PEXPIRE; each
// operation is one Lua script, so it is atomic across relays and one round trip. Counters are
// "limit:create:" / "limit:miss:" + address, INCR with EXPIRE NX (Redis 7.0 or newer).
//
// The store has one RedisConnection on each of the relay's I/O contexts, and an operation called
// on an I/O thread goes out on that thread's own connection and is answered on that thread, so
// a request never changes threads. An operation called on another thread is posted to the
// first context and answered there. A reply that does not come within 1 s answers TimedOut
// (whether the operation was done is unknown; the connection and the operations behind it go
// on); Unavailable means the operation was never sent.
class RedisRoomStore final : public RoomStore {
public:
    // `contexts` (each run by one thread) must outlive the store, and must not run while it is
    // made or destroyed. Operations still in flight at destruction are answered TimedOut.
    RedisRoomStore(RedisAddress address, RelayLimits limits,
                   const std::vector<boost::asio::io_context*>& contexts);
    ~RedisRoomStore() override;
    RedisRoomStore(const RedisRoomStore&) = delete;
    RedisRoomStore& operator=(const RedisRoomStore&) = delete;

    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    void readRoom(const std::string& client, const std::string& pin,
                  std::function<void(RoomReply)> done) override;
    void commandRoom(const std::string& client, const std::string& pin, const std::string& key,
                     RoomAction action, std::function<void(RoomReply)> done) override;
    // True when the server runs the store's scripts.
    void checkHealth(std::function<void(bool)> done) override;

private:
    struct Create;
    void run(RedisCommand command);
    void sendCreate(RedisConnection& connection, std::shared_ptr<Create> create);

    const RelayLimits limits_;
    std::vector<std::unique_ptr<RedisConnection>> connections_;
};

// What the server at `address` says of itself before the relay starts.
struct RedisServerCheck {
    bool reached = false;                // it answered INFO
    std::optional<std::string> problem;  // with `reached`: why the relay cannot use it
};

// Asks the server its version, blocking for a few seconds at most.
RedisServerCheck checkRedisServer(const RedisAddress& address);

}  // namespace lecternix::relay
