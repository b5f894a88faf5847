#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_limits.h"
#include "relay/relay_options.h"
#include "relay/room_store.h"

namespace lecternix::relay {

// Rooms and counters in Redis, shared by every relay that names the same server. A room is the
// hash "room:" + PIN (key, total, seq, slide, blackout, created in ms) with a sliding PEXPIRE; each
// operation is one Lua script, so it is atomic across relays and one round trip. Counters are
// "limit:create:" / "limit:miss:" + address, INCR with EXPIRE NX.
//
// hiredis blocks, so the calls never run on the I/O threads: operations are queued, and a few
// worker threads of the store's own each take everything queued, send it as one pipeline on
// their own connection and deliver the replies. A lost connection answers Unavailable and is
// made anew for the next batch, with the scripts loaded again.
class RedisRoomStore final : public RoomStore {
public:
    // One worker thread and connection for each of `address.connections`.
    RedisRoomStore(RedisAddress address, RelayLimits limits);
    // Stops the workers; operations still queued are answered Unavailable.
    ~RedisRoomStore() override;
    RedisRoomStore(const RedisRoomStore&) = delete;
    RedisRoomStore& operator=(const RedisRoomStore&) = delete;

    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    // Rooms here keep no log yet: reads answer the state alone, commands are applied without
    // looking at their id, outcome reports are answered Unavailable, and the listener is never
    // told.
    void setChangeListener(ChangeListener listener) override;
    std::int64_t keptCommands() const override { return 0; }
    void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) override;
    void commandRoom(const RoomCommand& command, std::function<void(CommandReply)> done) override;
    void reportOutcomes(const OutcomeReport& report,
                        std::function<void(StoreStatus)> done) override;
    void checkHealth(std::function<void(bool)> done) override;

private:
    struct Job;
    class Connection;

    void enqueue(Job job);
    void work();

    const RedisAddress address_;
    const RelayLimits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job> queue_;  // taken whole by one worker as its next pipeline
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace lecternix::relay
