#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "relay/relay_limits.h"
#include "relay/room_store.h"

namespace lecternix::relay {

// Rooms and counters in this process's memory, behind one lock: for a single relay instance.
// Every operation answers before it returns, and tells the change listener afterwards, on the
// calling thread. Expired rooms and spent counters are dropped when
// touched and in a sweep at most every few seconds.
class MemoryRoomStore final : public RoomStore {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit MemoryRoomStore(RelayLimits limits, Now now = &Clock::now);

    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    void setChangeListener(ChangeListener listener) override;
    std::int64_t keptCommands() const override { return kRoomLogCommands; }
    void readRoom(const RoomRead& read, std::function<void(RoomReply)> done) override;
    void commandRoom(const RoomCommand& command, std::function<void(CommandReply)> done) override;
    void reportOutcomes(const OutcomeReport& report,
                        std::function<void(StoreStatus)> done) override;
    void checkHealth(std::function<void(bool)> done) override;

    // Live rooms, after dropping expired ones.
    std::size_t liveRooms();

private:
    struct Room {
        std::string key;
        std::int64_t total = 1;
        RoomLog log;
        Clock::time_point created;
        Clock::time_point lastUse;
    };
    struct Counter {
        Clock::time_point windowStart;
        std::int64_t count = 0;
    };

    // All of these run under `mutex_`.
    bool expired(const Room& room, Clock::time_point now) const;
    Room* liveRoom(const std::string& pin, Clock::time_point now);
    // The live room of `pin` for a request with `key` (none: a read without one), or null;
    // Limited before a miss when the address is over its miss limit, unless the key is right.
    // A live room is used (kept alive) also when the request is refused for the limit.
    struct Access {
        StoreStatus status = StoreStatus::Missing;
        Room* room = nullptr;  // with Ok
    };
    Access access(const std::string& client, const std::string& pin,
                  const std::optional<std::string>& key, Clock::time_point now);
    using Counters = std::unordered_map<std::string, Counter>;
    bool overLimit(const Counters& counters, const std::string& client, std::int64_t limit,
                   Clock::time_point now) const;
    void countFor(Counters& counters, const std::string& client, Clock::time_point now);
    void sweep(Clock::time_point now);

    const RelayLimits limits_;
    const Now now_;
    std::mutex mutex_;
    ChangeListener listener_;
    std::unordered_map<std::string, Room> rooms_;
    Counters creates_;
    Counters misses_;
    Clock::time_point lastSweep_;
};

}  // namespace lecternix::relay
