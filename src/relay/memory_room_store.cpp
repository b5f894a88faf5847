#include "relay/memory_room_store.h"

#include <algorithm>
#include <utility>

namespace lecternix::relay {

namespace {

// Queue entries worked per operation: enough to keep far ahead of the rate rooms and counters
// can be made at, few enough that an operation never waits long behind expiry.
constexpr int kExpirySlice = 64;

// The heap keeps the earliest `due` at the front.
constexpr auto kLaterDue = [](const auto& a, const auto& b) { return a.due > b.due; };

}  // namespace

MemoryRoomStore::MemoryRoomStore(RelayLimits limits, Now now)
    : limits_(limits), now_(std::move(now)) {
    rooms_.reserve(static_cast<std::size_t>(limits_.maxRooms) + 1);
    dueRooms_.reserve(static_cast<std::size_t>(limits_.maxRooms) + 1);
}

template <typename Reply, typename Body>
Reply MemoryRoomStore::limited(const Counters& counters, std::int64_t limit,
                               const std::string& client, Body body) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    expireSlice(now);
    if (overLimit(counters, client, limit, now)) {
        Reply reply;
        reply.status = StoreStatus::Limited;
        return reply;
    }
    return body(now);
}

void MemoryRoomStore::createRoom(const std::string& client, std::int64_t total,
                                 std::function<void(CreatedRoom)> done) {
    done(limited<CreatedRoom>(creates_, limits_.createsPerWindow, client, [&](auto now) {
        CreatedRoom created;
        if (static_cast<std::int64_t>(rooms_.size()) >= limits_.maxRooms) {
            created.status = StoreStatus::Full;
            return created;
        }
        const auto owner = owners_.find(client);
        if (owner != owners_.end() && owner->second >= limits_.liveRoomsPerAddress) {
            created.status = StoreStatus::Limited;
            return created;
        }
        const std::optional<std::string> key = drawRoomKey();
        for (int draw = 0; key && draw < kPinDraws; ++draw) {
            std::optional<std::string> pin = drawRoomPin();
            if (!pin) break;
            if (liveRoom(*pin, now) != nullptr) continue;
            if (const auto ended = rooms_.find(*pin); ended != rooms_.end()) drop(ended);
            Owners::value_type& creator = *owners_.try_emplace(client, 0).first;
            ++creator.second;
            const Room& room = rooms_
                                   .emplace(*pin, Room{*key, total, RoomState{}, now, now,
                                                       nextSerial_++, &creator})
                                   .first->second;
            schedule(*pin, room);
            countFor(creates_, client, now);
            created = {StoreStatus::Ok, std::move(*pin), *key};
            break;
        }
        return created;
    }));
}

void MemoryRoomStore::readRoom(const std::string& client, const std::string& pin,
                               std::function<void(RoomReply)> done) {
    done(limited<RoomReply>(misses_, limits_.missesPerWindow, client, [&](auto now) {
        if (Room* room = liveRoom(pin, now)) {
            room->lastUse = now;
            return RoomReply{StoreStatus::Ok, room->state};
        }
        countFor(misses_, client, now);
        return RoomReply{StoreStatus::Missing, {}};
    }));
}

void MemoryRoomStore::commandRoom(const std::string& client, const std::string& pin,
                                  const std::string& key, RoomAction action,
                                  std::function<void(RoomReply)> done) {
    done(limited<RoomReply>(misses_, limits_.missesPerWindow, client, [&](auto now) {
        Room* room = liveRoom(pin, now);
        if (room != nullptr && sameRoomKey(room->key, key)) {
            room->state = applyRoomAction(room->state, room->total, action);
            room->lastUse = now;
            return RoomReply{StoreStatus::Ok, room->state};
        }
        countFor(misses_, client, now);
        return RoomReply{StoreStatus::Missing, {}};
    }));
}

void MemoryRoomStore::checkHealth(std::function<void(bool)> done) { done(true); }

std::size_t MemoryRoomStore::liveRooms() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    return static_cast<std::size_t>(
        std::count_if(rooms_.begin(), rooms_.end(),
                      [&](const auto& entry) { return endOf(entry.second) > now; }));
}

MemoryRoomStore::Clock::time_point MemoryRoomStore::endOf(const Room& room) const {
    return std::min(room.lastUse + limits_.roomIdle, room.created + limits_.roomLifetime);
}

MemoryRoomStore::Room* MemoryRoomStore::liveRoom(const std::string& pin, Clock::time_point now) {
    const auto found = rooms_.find(pin);
    if (found == rooms_.end() || endOf(found->second) <= now) return nullptr;
    return &found->second;
}

void MemoryRoomStore::drop(Rooms::iterator room) {
    Owners::value_type* owner = room->second.owner;
    if (--owner->second == 0) owners_.erase(owner->first);
    rooms_.erase(room);
}

void MemoryRoomStore::schedule(const std::string& pin, const Room& room) {
    Due due{endOf(room), room.serial, {}};
    std::copy_n(pin.begin(), std::min(pin.size(), due.pin.size()), due.pin.begin());
    dueRooms_.push_back(due);
    std::push_heap(dueRooms_.begin(), dueRooms_.end(), kLaterDue);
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
    if (entry.count == 0 || now - entry.windowStart >= limits_.window) {
        entry = {now, 0};
        windowStarts_.push_back({now, &counters, client});
    }
    ++entry.count;
}

void MemoryRoomStore::expireSlice(Clock::time_point now) {
    for (int i = 0; i < kExpirySlice && !dueRooms_.empty() && dueRooms_.front().due <= now; ++i) {
        std::pop_heap(dueRooms_.begin(), dueRooms_.end(), kLaterDue);
        const Due due = dueRooms_.back();
        dueRooms_.pop_back();
        const auto room = rooms_.find(std::string(due.pin.data(), due.pin.size()));
        if (room == rooms_.end() || room->second.serial != due.serial) continue;
        if (endOf(room->second) <= now) {
            drop(room);
        } else {
            schedule(room->first, room->second);
        }
    }
    for (int i = 0; i < kExpirySlice && !windowStarts_.empty() &&
                    now - windowStarts_.front().at >= limits_.window;
         ++i) {
        const WindowStart& start = windowStarts_.front();
        const auto counter = start.counters->find(start.client);
        if (counter != start.counters->end() && counter->second.windowStart == start.at) {
            start.counters->erase(counter);
        }
        windowStarts_.pop_front();
    }
}

}  // namespace lecternix::relay
