#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

class RedisShardSubscriber;
struct RedisCommand;
struct RoomCreate;

// Rooms in a Redis Cluster, shared by every relay that names one of its nodes: the layout and
// the scripts of RedisRoomStore, routed as redis_cluster_routing.h says. A room is the hash
// "room:{PIN}"; each operation on it is one run of its script on the room's slot. The
// per-address counters ("limit:create:" / "limit:miss:" + address) are keys of their own on
// their own slots, so they cannot be in the room's script: a request with the room's right key
// never needs them (one round trip, as on one server); a miss (wrong key, no such room) is
// counted by a second call (count.lua: Limited over the limit, else counted); a read without a
// key asks its counter first; a create checks its counter first and counts it once created.
// Reads are not batched across rooms (each room is its own slot): each is its own run, the runs
// of one node pipelined on its connection.
//
// Each I/O context has its own slot map and its own connection to each node it uses, made on
// first use; an operation called on an I/O thread is sent and answered on that thread, one
// called on another thread is posted to the first context. Statuses as RedisRoomStore's:
// a command a node refused unrun (CLUSTERDOWN, TRYAGAIN, LOADING, a slot no primary serves) is
// Unavailable; one sent with no answer in time, or whose connection was lost, is Unknown.
//
// Room events go by sharded pub/sub: the scripts SPUBLISH a changed room's PIN on its own
// channel, "lecternix:room-events:{PIN}", on the room's shard, and the store subscribes on the
// first context to the channels of the rooms the relay holds requests for (watchRoom,
// RedisShardSubscriber), so a relay hears of its own rooms and not of every change in the
// cluster.
class RedisClusterRoomStore final : public RoomStore {
public:
    // `contexts` (each run by one thread) must outlive the store, and must not run while it is
    // made or destroyed. Operations still in flight at destruction are answered Unknown.
    RedisClusterRoomStore(RedisAddress seeds, RelayLimits limits,
                          const std::vector<boost::asio::io_context*>& contexts,
                          RoomKeys keys = {});
    ~RedisClusterRoomStore() override;
    RedisClusterRoomStore(const RedisClusterRoomStore&) = delete;
    RedisClusterRoomStore& operator=(const RedisClusterRoomStore&) = delete;

    void setChangeListener(ChangeListener listener) override;
    std::int64_t keptCommands() const override;
    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    void reopenRoom(const std::string& client, std::int64_t total, const std::string& pin,
                    const std::string& key, std::function<void(CreatedRoom)> done) override;
    void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) override;
    void commandRoom(const RoomCommand& command, std::function<void(CommandReply)> done) override;
    void reportOutcomes(const OutcomeReport& report,
                        std::function<void(StoreStatus)> done) override;
    void setKeyProfile(const std::string& client, const std::string& pin, const std::string& key,
                       const std::string& keys, std::function<void(StoreStatus)> done) override;
    void setSlideNumber(const std::string& client, const std::string& pin, const std::string& key,
                        const std::optional<SlideNumber>& slide,
                        std::function<void(StoreStatus)> done) override;
    // Subscribes to the room's events on its shard while it is watched.
    void watchRoom(const std::string& pin, bool watched) override;
    // True when no watched room has gone unsubscribed for long and a primary runs the store's
    // scripts.
    void checkHealth(std::function<void(bool)> done) override;

private:
    struct Thread;
    struct Routed;

    // The calling I/O thread's index, or none on another thread.
    std::optional<std::size_t> threadHere() const;
    // Runs `work` with the index of the calling I/O thread, or posts it to the first.
    void onThread(std::function<void(std::size_t)> work);
    // Sends `command` to the node serving `key`'s slot on thread `t`, following redirections.
    void route(std::size_t t, const std::string& key, RedisCommand command);
    void send(std::size_t t, std::shared_ptr<Routed> routed);
    void refreshMap(std::size_t t);
    void askForMap(std::size_t t, std::size_t candidate);
    // A miss (a room script's -2) counted on the address's counter: Limited or Missing.
    void countMiss(std::size_t t, const std::string& client, std::function<void(StoreStatus)> done);
    void startCreate(std::size_t t, std::shared_ptr<RoomCreate> create);
    void sendCreate(std::size_t t, std::shared_ptr<RoomCreate> create);
    void sendRead(std::size_t t, const RoomRead& read, bool limited,
                  std::function<void(RoomReply)> done);
    // Runs the room script `script` that answers a status on the room's slot (the room is
    // args[1]); a miss is counted for `client`.
    void runStatusScript(std::size_t t, std::size_t script, std::vector<std::string> args,
                         const std::string& client, std::function<void(StoreStatus)> done);

    const RelayLimits limits_;
    const RoomKeys keys_;
    const std::vector<std::pair<std::string, std::uint16_t>> seeds_;
    std::vector<std::unique_ptr<Thread>> threads_;
    ChangeListener listener_;
    std::unique_ptr<RedisShardSubscriber> subscriber_;
    bool destroying_ = false;  // the connections are going: their answers reroute nothing
};

}  // namespace lecternix::relay
