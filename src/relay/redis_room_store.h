#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_limits.h"
#include "relay/relay_options.h"
#include "relay/room_keys.h"
#include "relay/room_store.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix::relay {

class RedisConnection;
class RedisSubscriber;
struct RedisCommand;
struct RoomCreate;

// The channel on which the scripts publish the PIN of a room whose log changed.
inline constexpr char kRoomEventsChannel[] = "lecternix:room-events";

// Rooms and counters in Redis, shared by every relay that names the same server. A room is one
// hash, "room:" + PIN, with a sliding PEXPIRE (set anew once a sixteenth of the idle time has
// passed, so a room ends between 15/16 of the idle time and the idle time after its last use):
// key, total, seq, slide, blackout, created, touched, the key profile ("keys"), the slide number
// the receiver told ("sn": "N/C"), the two marks of
// RoomLog ("fk"/"rk" followed-until and read number of the room's receiver, "fj"/"rj" of joined
// ones; ms of Redis's clock), "settled" (RoomLog::settleLate's seq), and its log of the last
// kRoomLogCommands commands in ring slots of seq - 1 mod kRoomLogCommands ("a" + slot: the
// action's letter, the deadline in ms after "created", ':' and the id; "o" + slot: "1" pressed,
// or "0" and the reason; "i" + id: the seq of a kept id), with "bytes" the ids and reasons kept
// and "first" the oldest kept seq once they passed kMaxRoomLogTextBytes and the oldest commands
// went (RoomLog's rule). Each operation is one Lua script, so it is atomic across relays and one
// round trip, with the same rules as RoomLog. Counters are "limit:create:" / "limit:miss:" +
// address, INCR with EXPIRE NX (Redis 7.0 or newer).
//
// A command applied or an outcome recorded (also a late one) is published on kRoomEventsChannel
// by its script;
// each store has one subscriber connection (on the first context) that tells the change
// listener, so a change on any relay wakes reads held on all of them. The listener is also
// told "" (any room may have changed) when the subscription is lost and when it is back.
//
// The store has one RedisConnection on each of the relay's I/O contexts, and an operation called
// on an I/O thread goes out on that thread's own connection and is answered on that thread, so
// a request never changes threads. Reads that come while the thread is busy (up to 64) go out
// as one run of the read script, each read atomic and answered as if alone. An operation called on
// another thread is posted to the first context and answered there. A reply that does not come
// within 1 s answers Unknown (whether the operation was done is unknown; the connection and the
// operations behind it go on); Unavailable means the operation was never sent.
class RedisRoomStore final : public RoomStore {
public:
    // `contexts` (each run by one thread) must outlive the store, and must not run while it is
    // made or destroyed. Operations still in flight at destruction are answered Unknown.
    RedisRoomStore(RedisAddress address, RelayLimits limits,
                   const std::vector<boost::asio::io_context*>& contexts, RoomKeys keys = {});
    ~RedisRoomStore() override;
    RedisRoomStore(const RedisRoomStore&) = delete;
    RedisRoomStore& operator=(const RedisRoomStore&) = delete;

    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    void reopenRoom(const std::string& client, std::int64_t total, const std::string& pin,
                    const std::string& key, std::function<void(CreatedRoom)> done) override;
    void setChangeListener(ChangeListener listener) override;
    std::int64_t keptCommands() const override { return kRoomLogCommands; }
    void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) override;
    void commandRoom(const RoomCommand& command, std::function<void(CommandReply)> done) override;
    void reportOutcomes(const OutcomeReport& report,
                        std::function<void(StoreStatus)> done) override;
    void setKeyProfile(const std::string& client, const std::string& pin, const std::string& key,
                       const std::string& keys, std::function<void(StoreStatus)> done) override;
    void setSlideNumber(const std::string& client, const std::string& pin, const std::string& key,
                        const std::optional<SlideNumber>& slide,
                        std::function<void(StoreStatus)> done) override;
    // True when the server runs the store's scripts and the subscription to room events holds.
    void checkHealth(std::function<void(bool)> done) override;

private:
    struct ReadBatch;
    // The connection of the calling I/O thread, or none on another thread.
    std::optional<std::size_t> connectionHere() const;
    void run(RedisCommand command);
    void startCreate(std::shared_ptr<RoomCreate> create);
    void sendCreate(RedisConnection& connection, std::shared_ptr<RoomCreate> create);
    void queueRead(std::size_t connection, const RoomRead& read,
                   std::function<void(RoomReply)> done);
    void sendReads(std::size_t connection);

    const RelayLimits limits_;
    const RoomKeys keys_;
    std::vector<std::unique_ptr<RedisConnection>> connections_;
    // Reads that came on each connection's thread while it was busy, sent together as one run
    // of the read script once it is free; each used on its connection's thread only.
    std::vector<std::unique_ptr<ReadBatch>> readBatches_;
    ChangeListener listener_;
    std::unique_ptr<RedisSubscriber> subscriber_;
};

// What the server at `address` says of itself before the relay starts.
struct RedisServerCheck {
    bool reached = false;                // it answered INFO
    std::optional<std::string> problem;  // with `reached`: why the relay cannot use it
    bool cluster = false;                // with `reached`: it is a cluster node (INFO cluster)
};

// Asks the server its version and whether it is a cluster node, blocking for a few seconds at
// most for each node named, until one answers.
RedisServerCheck checkRedisServer(const RedisAddress& address);

}  // namespace lecternix::relay
