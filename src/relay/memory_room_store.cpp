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
                rooms_[*pin] = Room{*key, total, RoomLog{}, now, now};
                countFor(creates_, client, now);
                created = {StoreStatus::Ok, std::move(*pin), *key};
                break;
            }
        }
    }
    done(std::move(created));
}

void MemoryRoomStore::setChangeListener(ChangeListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void MemoryRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    RoomReply reply;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        const Access found = access(read.client, read.pin, read.key, now);
        reply.status = found.status;
        if (Room* room = found.room) {
            if (read.follow) room->log.follow(now + *read.follow);
            reply.state = room->log.state();
            if (read.after) reply.log = room->log.after(*read.after);
            reply.following = room->log.following(now);
        }
    }
    done(std::move(reply));
}

void MemoryRoomStore::commandRoom(const RoomCommand& command,
                                  std::function<void(CommandReply)> done) {
    CommandReply reply;
    ChangeListener told;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        const Access found = access(command.client, command.pin, command.key, now);
        reply.status = found.status;
        if (Room* room = found.room) {
            RoomLog::Applied applied = room->log.apply(command.action, command.id);
            reply.state = room->log.state();
            reply.command = std::move(applied.command);
            reply.following = room->log.following(now);
            if (!applied.repeated) told = listener_;
        }
    }
    done(std::move(reply));
    if (told) told(command.pin);
}

void MemoryRoomStore::reportOutcomes(const OutcomeReport& report,
                                     std::function<void(StoreStatus)> done) {
    StoreStatus status = StoreStatus::Missing;
    ChangeListener told;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = now_();
        sweep(now);
        const Access found = access(report.client, report.pin, report.key, now);
        status = found.status;
        bool changed = false;
        if (Room* room = found.room) {
            for (const OutcomeReport::Entry& entry : report.outcomes) {
                changed = room->log.report(entry.seq, entry.outcome) || changed;
            }
        }
        if (changed) told = listener_;
    }
    done(status);
    if (told) told(report.pin);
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

MemoryRoomStore::Access MemoryRoomStore::access(const std::string& client, const std::string& pin,
                                                const std::optional<std::string>& key,
                                                Clock::time_point now) {
    Room* room = liveRoom(pin, now);
    const bool rightKey = room != nullptr && key && sameRoomKey(room->key, *key);
    if (!rightKey && overLimit(misses_, client, limits_.missesPerWindow, now)) {
        if (room != nullptr) room->lastUse = now;
        return {StoreStatus::Limited, nullptr};
    }
    if (room == nullptr || (key && !rightKey)) {
        countFor(misses_, client, now);
        return {StoreStatus::Missing, nullptr};
    }
    room->lastUse = now;
    return {StoreStatus::Ok, room};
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
