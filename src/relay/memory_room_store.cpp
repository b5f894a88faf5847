#include "relay/memory_room_store.h"

#include <utility>

namespace lecternix::relay {

namespace {

constexpr std::chrono::seconds kSweepInterval{5};
// Draws of a PIN that is already live before the create gives up; with 36^6 PINs a second
// draw is already rare.
constexpr int kPinDraws = 16;

}  // namespace

MemoryRoomStore::MemoryRoomStore(RelayLimits limits, Now now)
    : limits_(limits), now_(std::move(now)), lastSweep_(now_()) {}

void MemoryRoomStore::createRoom(const std::string& client, std::int64_t total,
                                 std::function<void(CreatedRoom)> done) {
    CreatedRoom created;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        if (overLimit(creates_, client, limits_.createsPerWindow, now)) {
            created.status = StoreStatus::Limited;
        } else {
            const std::optional<std::string> key = drawRoomKey();
            for (int draw = 0; key && draw < kPinDraws; ++draw) {
                std::optional<std::string> pin = drawRoomPin();
                if (!pin) break;
                if (liveRoom(*pin, now) != nullptr) continue;
                rooms_[*pin] = Room{*key, total, RoomState{}, now, now};
                countFor(creates_, client, now);
                created = {StoreStatus::Ok, std::move(*pin), *key};
                break;
            }
        }
    }
    done(std::move(created));
}

void MemoryRoomStore::readRoom(const std::string& client, const std::string& pin,
                               std::function<void(RoomReply)> done) {
    RoomReply reply;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        if (overLimit(misses_, client, limits_.missesPerWindow, now)) {
            reply.status = StoreStatus::Limited;
        } else if (Room* room = liveRoom(pin, now)) {
            room->lastUse = now;
            reply = {StoreStatus::Ok, room->state};
        } else {
            countFor(misses_, client, now);
            reply.status = StoreStatus::Missing;
        }
    }
    done(reply);
}

void MemoryRoomStore::commandRoom(const std::string& client, const std::string& pin,
                                  const std::string& key, RoomAction action,
                                  std::function<void(RoomReply)> done) {
    RoomReply reply;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        Room* room = nullptr;
        if (overLimit(misses_, client, limits_.missesPerWindow, now)) {
            reply.status = StoreStatus::Limited;
        } else if ((room = liveRoom(pin, now)) != nullptr && sameRoomKey(room->key, key)) {
            room->state = applyRoomAction(room->state, room->total, action);
            room->lastUse = now;
            reply = {StoreStatus::Ok, room->state};
        } else {
            countFor(misses_, client, now);
            reply.status = StoreStatus::Missing;
        }
    }
    done(reply);
}

void MemoryRoomStore::checkHealth(std::function<void(bool)> done) { done(true); }

std::size_t MemoryRoomStore::liveRooms() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    std::erase_if(rooms_, [&](const auto& entry) { return expired(entry.second, now); });
    return rooms_.size();
}

bool MemoryRoomStore::expired(const Room& room, Clock::time_point now) const {
    return now - room.lastUse >= limits_.roomIdle || now - room.created >= limits_.roomLifetime;
}

MemoryRoomStore::Room* MemoryRoomStore::liveRoom(const std::string& pin, Clock::time_point now) {
    const auto found = rooms_.find(pin);
    if (found == rooms_.end()) return nullptr;
    if (expired(found->second, now)) {
        rooms_.erase(found);
        return nullptr;
    }
    return &found->second;
}

bool MemoryRoomStore::overLimit(const Counters& counters, const std::string& client,
                                std::int64_t limit, Clock::time_point now) const {
    const auto found = counters.find(client);
    return found != counters.end() && now - found->second.windowStart < limits_.window &&
           found->second.count >= limit;
}

void MemoryRoomStore::countFor(Counters& counters, const std::string& client,
                               Clock::time_point now) {
    Counter& entry = counters[client];
    if (entry.count == 0 || now - entry.windowStart >= limits_.window) entry = {now, 0};
    ++entry.count;
}

void MemoryRoomStore::sweep(Clock::time_point now) {
    if (now - lastSweep_ < kSweepInterval) return;
    lastSweep_ = now;
    std::erase_if(rooms_, [&](const auto& entry) { return expired(entry.second, now); });
    const auto spent = [&](const auto& entry) {
        return entry.second.count == 0 || now - entry.second.windowStart >= limits_.window;
    };
    std::erase_if(creates_, spent);
    std::erase_if(misses_, spent);
}

}  // namespace lecternix::relay
