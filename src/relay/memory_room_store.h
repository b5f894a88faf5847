#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/adaptive_mutex.h"
#include "relay/relay_limits.h"
#include "relay/room_keys.h"
#include "relay/room_store.h"

namespace lecternix::relay {

// Rooms and counters in this process's memory, behind one lock: for a single relay instance.
// Every operation answers before it returns, and tells the change listener afterwards, on the
// calling thread.
//
// Expiry never stops the world: every operation first works a bounded slice of two queues.
// Rooms sit in a min-heap by the time they are due to be looked at (at creation: when they
// would end unused). A room taken from the heap that was used since is put back at its new end;
// one that has ended is dropped. A room's end only moves later, so an ended room is always due.
// Counters sit in a queue in the order their windows started (all windows are equally long),
// and a spent one is dropped from the front. Rooms are capped in number (limits.maxRooms, the
// map's buckets reserved for them at construction so that no insert rehashes) and per creating
// address (limits.liveRoomsPerAddress).
class MemoryRoomStore final : public RoomStore {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit MemoryRoomStore(RelayLimits limits, Now now = &Clock::now, RoomKeys keys = {});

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
    void checkHealth(std::function<void(bool)> done) override;

    // Live rooms (ended ones not yet dropped are not counted).
    std::size_t liveRooms();

private:
    // Live rooms per creating address.
    using Owners = std::unordered_map<std::string, std::int64_t>;
    struct Room {
        std::string key;
        std::int64_t total = 1;
        RoomLog log;
        std::string keys;                        // the key profile, "" until told
        std::optional<SlideNumber> slideNumber;  // none until told, or once forgotten
        Clock::time_point created;
        Clock::time_point lastUse;
        std::uint64_t serial = 0;             // tells this room from an earlier one of its PIN
        Owners::value_type* owner = nullptr;  // its creator's entry in `owners_`
    };
    // A hash the table does not keep beside each room: a lookup then reads its node's first
    // cache line only (the PIN), not also the node's end, past the room.
    struct PinHash {
        std::size_t operator()(const std::string& pin) const noexcept {
            return std::hash<std::string_view>()(pin);
        }
    };
    using Rooms = std::unordered_map<std::string, Room, PinHash>;
    // A room to look at when `due` has come.
    struct Due {
        Clock::time_point due;
        std::uint64_t serial = 0;
        std::array<char, kRoomPinLength> pin{};
    };
    struct Counter {
        Clock::time_point windowStart;
        std::int64_t count = 0;
    };
    using Counters = std::unordered_map<std::string, Counter>;
    struct WindowStart {
        Clock::time_point at;
        Counters* counters = nullptr;
        std::string client;
    };

    // The opening every operation shares: `body(now)` under the lock, with the operation's
    // time, after a slice of expiry.
    template <typename Body>
    auto locked(Body body);

    // All of these run under `mutex_`.
    Clock::time_point endOf(const Room& room) const;
    std::chrono::milliseconds timeLeft(const Room& room, Clock::time_point now) const;
    // RoomReply::markEndsIn of `log` at `now`.
    static std::chrono::milliseconds markTimeLeft(const RoomLog& log, Clock::time_point now);
    Room* liveRoom(const std::string& pin, Clock::time_point now);
    // The live room of `pin` for a request with `key` (none: a read without one), or null;
    // Limited before a miss when the address is over its miss limit, unless the key is right.
    // A live room is used (kept alive) also when the request is refused for the limit.
    struct Access {
        StoreStatus status = StoreStatus::Missing;
        Room* room = nullptr;  // with Ok
        bool late = false;     // a command got its late outcome (RoomLog::settleLate)
    };
    Access access(const std::string& client, const std::string& pin,
                  const std::optional<std::string>& key, Clock::time_point now);
    // A room of `pin` and `key` (none: fresh ones drawn), under the create limits.
    CreatedRoom create(const std::string& client, std::int64_t total,
                       const std::optional<std::pair<std::string, std::string>>& reopen,
                       Clock::time_point now);
    void drop(Rooms::iterator room);
    void schedule(const std::string& pin, const Room& room);
    bool overLimit(const Counters& counters, const std::string& client, std::int64_t limit,
                   Clock::time_point now) const;
    void countFor(Counters& counters, const std::string& client, Clock::time_point now);
    void expireSlice(Clock::time_point now);

    const RelayLimits limits_;
    const Now now_;
    const RoomKeys keys_;
    AdaptiveMutex mutex_;
    ChangeListener listener_;
    Rooms rooms_;
    Owners owners_;
    std::vector<Due> dueRooms_;  // a min-heap by `due`
    std::uint64_t nextSerial_ = 1;
    Counters creates_;
    Counters misses_;
    std::deque<WindowStart> windowStarts_;
};

}  // namespace lecternix::relay
