#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/relay_limits.h"
#include "relay/room_store.h"

namespace lecternix::relay {

// Rooms and counters in this process's memory, behind one lock: for a single relay instance.
// Every operation answers before it returns. Expired rooms and spent counters are dropped when
// touched and in a sweep at most every few seconds.
class MemoryRoomStore final : public RoomStore {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit MemoryRoomStore(RelayLimits limits, Now now = &Clock::now);

    void createRoom(const std::string& client, std::int64_t total,
                    std::function<void(CreatedRoom)> done) override;
    void readRoom(const std::string& client, const std::string& pin,
                  std::function<void(RoomReply)> done) override;
    void commandRoom(const std::string& client, const std::string& pin, const std::string& key,
                     RoomAction action, std::function<void(RoomReply)> done) override;
    void checkHealth(std::function<void(bool)> done) override;

    // Live rooms, after dropping expired ones.
    std::size_t liveRooms();

private:
    struct Room {
        std::string key;
        std::int64_t total = 1;
        RoomState state;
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
    using Counters = std::unordered_map<std::string, Counter>;
    bool overLimit(const Counters& counters, const std::string& client, std::int64_t limit,
                   Clock::time_point now) const;
    void countFor(Counters& counters, const std::string& client, Clock::time_point now);
    void sweep(Clock::time_point now);

    const RelayLimits limits_;
    const Now now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Room> rooms_;
    Counters creates_;
    Counters misses_;
    Clock::time_point lastSweep_;
};

}  // namespace lecternix::relay
