/*
 * Keeps a relay's rooms, their logs and the per-client counters in memory. A room operation passes
 * a lambda to locked, which takes the lock, fixes the time and works some expiry; the lambda finds
 * its room through access and returns the reply. That reply goes to done after the lock is
 * released, and a listener copied under the lock is told last. Rooms begin in create, which also
 * enters them in the heap that expireSlice works through, so the map, the owner counts and the
 * heap must change together.
 */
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

MemoryRoomStore::MemoryRoomStore(RelayLimits limits, Now now, RoomKeys keys)
    : limits_(limits), now_(std::move(now)), keys_(std::move(keys)) {
    rooms_.reserve(static_cast<std::size_t>(limits_.maxRooms) + 1);
    // A room replaced in create leaves its old heap entry behind until that comes due, so the heap
    // can outgrow this reserve and the vector then reallocates.
    dueRooms_.reserve(static_cast<std::size_t>(limits_.maxRooms) + 1);
}

// The result is returned by value, so in done(locked(...)) the lock is already free when done
// runs, and done may call the store again without deadlocking. A Room pointer found in body must
// not leave it, since another operation can then drop the room.
template <typename Body>
auto MemoryRoomStore::locked(Body body) {
    std::lock_guard lock(mutex_);
    // The clock is read with the lock held, so a steady clock gives times that do not run
    // backwards between operations; windowStarts_ needs this for its order.
    const Clock::time_point now = now_();
    expireSlice(now);
    return body(now);
}

void MemoryRoomStore::createRoom(const std::string& client, std::int64_t total,
                                 std::function<void(CreatedRoom)> done) {
    done(locked([&](Clock::time_point now) { return create(client, total, std::nullopt, now); }));
}

void MemoryRoomStore::reopenRoom(const std::string& client, std::int64_t total,
                                 const std::string& pin, const std::string& key,
                                 std::function<void(CreatedRoom)> done) {
    done(locked([&](Clock::time_point now) {
        return create(client, total, std::pair{pin, key}, now);
    }));
}

void MemoryRoomStore::setChangeListener(ChangeListener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void MemoryRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    // Stays empty unless there is a change to tell. It is a copy made under the lock, so a
    // concurrent setChangeListener cannot disturb the call made after unlocking.
    ChangeListener told;
    done(locked([&](Clock::time_point now) {
        RoomReply reply;
        const Access found = access(read.client, read.pin, read.key, now);
        reply.status = found.status;
        if (found.late) told = listener_;
        if (Room* room = found.room) {
            RoomLog& log = room->log;
            // Nothing after `after` yet: the read will be held.
            const bool waits = read.after && *read.after == log.state().seq;
            if (read.follow) {
                if (read.after) log.acknowledge(*read.after);
                const Follower follower = read.key ? Follower::Keyed : Follower::Joined;
                const FollowMark& mark = *read.follow;
                // With a hold of 25 s and a grace of 5 s, a read that will wait is marked for 30
                // s, and one answered at once for 5 s.
                const bool held = waits && mark.hold.count() > 0;
                if (!mark.heldRead) {
                    reply.followRead = log.follow(
                        follower,
                        now + (held ? mark.hold : std::chrono::milliseconds(0)) + mark.grace, held);
                } else if (mark.closed) {
                    // A receiver gone stops following at once: a change the phones hear of.
                    const bool was = log.following(follower, now);
                    log.endHold(follower, *mark.heldRead, now);
                    if (was && !log.following(follower, now)) told = listener_;
                } else if (!waits) {
                    // This read no longer waits, so its mark is cut back to the grace.
                    log.endHold(follower, *mark.heldRead, now + mark.grace);
                }
            }
            reply.state = log.state();
            if (read.after) reply.log = log.after(*read.after, now);
            reply.following = log.following(Follower::Keyed, now);
            reply.joined = log.following(Follower::Joined, now);
            reply.keys = room->keys;
            reply.slideNumber = room->slideNumber;
            reply.endsIn = timeLeft(*room, now);
            reply.markEndsIn = markTimeLeft(log, now);
        }
        return reply;
    }));
    // read is used after done has run, so done must not destroy the object it refers to.
    if (told) told(read.pin);
}

void MemoryRoomStore::commandRoom(const RoomCommand& command,
                                  std::function<void(CommandReply)> done) {
    ChangeListener told;
    done(locked([&](Clock::time_point now) {
        CommandReply reply;
        const Access found = access(command.client, command.pin, command.key, now);
        reply.status = found.status;
        if (found.late) told = listener_;
        if (Room* room = found.room) {
            RoomLog::Applied applied = room->log.apply(command.action, command.id, now);
            reply.state = room->log.state();
            reply.command = std::move(applied.command);
            reply.following = room->log.following(Follower::Keyed, now);
            reply.joined = room->log.following(Follower::Joined, now);
            reply.endsIn = timeLeft(*room, now);
            reply.slideNumber = room->slideNumber;
            if (!applied.repeated) told = listener_;
        }
        return reply;
    }));
    if (told) told(command.pin);
}

void MemoryRoomStore::reportOutcomes(const OutcomeReport& report,
                                     std::function<void(StoreStatus)> done) {
    ChangeListener told;
    done(locked([&](Clock::time_point now) {
        const Access found = access(report.client, report.pin, report.key, now);
        bool changed = found.late;
        if (Room* room = found.room) {
            for (const OutcomeReport::Entry& entry : report.outcomes) {
                // report stands left of || so that it runs for every entry; the other way round,
                // the first change would short-circuit the rest and their outcomes would be lost.
                changed = room->log.report(entry.seq, entry.outcome) || changed;
            }
        }
        if (changed) told = listener_;
        return found.status;
    }));
    if (told) told(report.pin);
}

void MemoryRoomStore::setKeyProfile(const std::string& client, const std::string& pin,
                                    const std::string& key, const std::string& keys,
                                    std::function<void(StoreStatus)> done) {
    ChangeListener told;
    done(locked([&](Clock::time_point now) {
        const Access found = access(client, pin, key, now);
        if (found.late) told = listener_;
        if (found.room != nullptr && found.room->keys != keys) {
            found.room->keys = keys;
            told = listener_;
        }
        return found.status;
    }));
    if (told) told(pin);
}

void MemoryRoomStore::setSlideNumber(const std::string& client, const std::string& pin,
                                     const std::string& key,
                                     const std::optional<SlideNumber>& slide,
                                     std::function<void(StoreStatus)> done) {
    ChangeListener told;
    done(locked([&](Clock::time_point now) {
        const Access found = access(client, pin, key, now);
        if (found.late) told = listener_;
        // Two empty optionals compare equal, so forgetting a number that was not set is no change,
        // while clearing a set one is.
        if (found.room != nullptr && found.room->slideNumber != slide) {
            found.room->slideNumber = slide;
            told = listener_;
        }
        return found.status;
    }));
    if (told) told(pin);
}

void MemoryRoomStore::checkHealth(std::function<void(bool)> done) { done(true); }

// Walks the whole map under the lock, so other operations wait longer the more rooms there are.
std::size_t MemoryRoomStore::liveRooms() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    return static_cast<std::size_t>(
        std::count_if(rooms_.begin(), rooms_.end(),
                      [&](const auto& entry) { return endOf(entry.second) > now; }));
}

// The earlier of two ends: with an idle limit of 30 minutes and a lifetime of 8 hours, a room last
// used at 7:50 after its creation ends at 8:00, not 8:20.
MemoryRoomStore::Clock::time_point MemoryRoomStore::endOf(const Room& room) const {
    return std::min(room.lastUse + limits_.roomIdle, room.created + limits_.roomLifetime);
}

// Rounds up, so a live room with 0.2 ms left reports 1 ms rather than 0.
std::chrono::milliseconds MemoryRoomStore::timeLeft(const Room& room, Clock::time_point now) const {
    return std::chrono::ceil<std::chrono::milliseconds>(endOf(room) - now);
}

// Gives the nearest mark: 5 s left for Keyed and 2 s for Joined give 2 s. Zero stands for nobody
// following, and for no mark found yet inside the loop.
std::chrono::milliseconds MemoryRoomStore::markTimeLeft(const RoomLog& log, Clock::time_point now) {
    std::chrono::milliseconds left{0};
    for (const Follower follower : {Follower::Keyed, Follower::Joined}) {
        if (!log.following(follower, now)) continue;
        const auto mark = std::chrono::ceil<std::chrono::milliseconds>(log.until(follower) - now);
        left = left.count() == 0 ? mark : std::min(left, mark);
    }
    return left;
}

// An ended room can stay in the map until expiry reaches it, so it is treated as absent here. An
// end equal to now counts as ended, as in expireSlice.
MemoryRoomStore::Room* MemoryRoomStore::liveRoom(const std::string& pin, Clock::time_point now) {
    const auto found = rooms_.find(pin);
    if (found == rooms_.end() || endOf(found->second) <= now) return nullptr;
    return &found->second;
}

// A wrong key and an absent room both answer Missing, so the caller cannot tell them apart. With a
// limit of 3, three misses are counted and answered Missing; the next request without the right
// key is Limited, even if its PIN exists, and is not counted.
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
    return {StoreStatus::Ok, room, room->log.settleLate(now)};
}

CreatedRoom MemoryRoomStore::create(
    const std::string& client, std::int64_t total,
    const std::optional<std::pair<std::string, std::string>>& reopen, Clock::time_point now) {
    CreatedRoom created;
    // A reopened pair is checked by keys_ alone, without a lookup in rooms_, so it can be accepted
    // after the room is gone. A wrong pair counts as a miss, like a wrong key in access.
    if (reopen && !keys_.verifies(reopen->first, reopen->second)) {
        const bool limited = overLimit(misses_, client, limits_.missesPerWindow, now);
        if (!limited) countFor(misses_, client, now);
        created.status = limited ? StoreStatus::Limited : StoreStatus::Missing;
        return created;
    }
    const auto owner = owners_.find(client);
    if (overLimit(creates_, client, limits_.createsPerWindow, now) ||
        (owner != owners_.end() && owner->second >= limits_.liveRoomsPerAddress)) {
        created.status = StoreStatus::Limited;
        return created;
    }
    if (static_cast<std::int64_t>(rooms_.size()) >= limits_.maxRooms) {
        created.status = StoreStatus::Full;
        return created;
    }
    // A reopen has one try, and a live room on its PIN leaves the status Taken. A fresh room draws
    // another PIN on a collision, up to kPinDraws times.
    for (int draw = 0; draw < (reopen ? 1 : kPinDraws); ++draw) {
        std::optional<std::string> pin = reopen ? reopen->first : drawRoomPin();
        if (!pin) break;
        if (liveRoom(*pin, now) != nullptr) {
            if (reopen) created.status = StoreStatus::Taken;
            continue;
        }
        std::optional<std::string> key = reopen ? reopen->second : keys_.draw(*pin);
        if (!key) break;
        // emplace would not replace an ended room still in the map. The drop must also come before
        // the owner entry is looked up below, since it may erase that very entry when the same
        // client made both rooms.
        if (const auto ended = rooms_.find(*pin); ended != rooms_.end()) drop(ended);
        // The room keeps a pointer to this entry. Rehashing an unordered_map leaves its elements
        // in place, and drop erases the entry when its last room goes.
        Owners::value_type& creator = *owners_.try_emplace(client, 0).first;
        ++creator.second;
        const Room& room = rooms_
                               .emplace(*pin, Room{*key,
                                                   total,
                                                   RoomLog{limits_.commandDeadline},
                                                   {},
                                                   std::nullopt,
                                                   now,
                                                   now,
                                                   nextSerial_++,
                                                   &creator})
                               .first->second;
        schedule(*pin, room);
        countFor(creates_, client, now);
        created = {StoreStatus::Ok, std::move(*pin), std::move(*key)};
        break;
    }
    return created;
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

// A counter whose window has passed counts as none, even if expiry has not erased it yet.
bool MemoryRoomStore::overLimit(const Counters& counters, const std::string& client,
                                std::int64_t limit, Clock::time_point now) const {
    const auto found = counters.find(client);
    return found != counters.end() && now - found->second.windowStart < limits_.window &&
           found->second.count >= limit;
}

void MemoryRoomStore::countFor(Counters& counters, const std::string& client,
                               Clock::time_point now) {
    Counter& entry = counters[client];
    // A zero count marks an entry just made by operator[]. Its default windowStart could lie
    // within the window of a clock near its epoch, and the counter would then get no queue entry
    // to expire it.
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
        // A different serial means the PIN now belongs to a later room, which has its own heap
        // entry.
        if (room == rooms_.end() || room->second.serial != due.serial) continue;
        if (endOf(room->second) <= now) {
            drop(room);
        } else {
            // The new end lies after now, so this loop will not meet the entry again.
            schedule(room->first, room->second);
        }
    }
    for (int i = 0; i < kExpirySlice && !windowStarts_.empty() &&
                    now - windowStarts_.front().at >= limits_.window;
         ++i) {
        const WindowStart& start = windowStarts_.front();
        const auto counter = start.counters->find(start.client);
        // If a backlog delayed this entry, countFor may have restarted the counter; the differing
        // start keeps it for its newer queue entry.
        if (counter != start.counters->end() && counter->second.windowStart == start.at) {
            start.counters->erase(counter);
        }
        windowStarts_.pop_front();
    }
}

}  // namespace lecternix::relay
