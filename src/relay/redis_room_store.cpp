#include "relay/redis_room_store.h"

#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "relay/redis_connection.h"

namespace lecternix::relay {

namespace {

constexpr std::chrono::seconds kReplyTimeout{1};
// Reads sent together in one run of the read script at most, so that one run stays short.
constexpr std::size_t kMaxReadsPerRun = 64;
// The check before the relay starts.
constexpr timeval kCheckTimeout{2, 0};

// Every script gets KEYS[1] the room and KEYS[2] the counter. Times are milliseconds of Redis's
// own clock (TIME), so relays with unlike clocks agree on a room's age and on whether it is
// followed. Slides are changed by HINCRBY and read back as strings, so they stay exact int64;
// HINCRBY's overflow error leaves the slide where it is (saturating).
std::string prelude() {
    return "local LOG = " + std::to_string(kRoomLogCommands) +
           "\nlocal TEXT = " + std::to_string(kMaxRoomLogTextBytes) +
           "\nlocal TRIP = " + std::to_string(kAcknowledgementTrip.count()) + "\nlocal LATE = '0" +
           std::string(kLateReason) + "'" + R"(
local function nowMs()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local now = nowMs()
-- A command's "a" value: the action's letter, its deadline in ms after the room's creation,
-- ':' and the id, so the deadline costs no value of its own. Returns the letter, the
-- deadline and the id.
local function logged(a)
  local letter, due, id = string.match(a or 'n', '^(.)(%d+):(.*)$')
  if letter then return letter, tonumber(due), id end
  -- Logged by a relay that kept no deadlines: due at the room's creation, long past.
  a = a or 'n'
  return string.sub(a, 1, 1), 0, string.sub(a, 2)
end
-- The log's slots, CHUNK to a hash field: field 'L' .. n holds chunk n as a msgpack array of
-- each of its slots' "a" ('' for none) and outcome ('' for none). A field for every command
-- would cost a room's hash some 70 bytes a field of its own; a few fields of packed slots keep
-- the worst room within the bound of the memory store. `openLog` gives one room's log, its
-- chunks decoded once a run; `put` writes its chunk through at once.
local CHUNK = 16
local function openLog(room)
  local log = {}
  local chunks, raws = {}, {}
  local function decode(n, raw)
    raws[n] = raw or false
    if raw then
      chunks[n] = cmsgpack.unpack(raw)
    else
      local t = {}
      for k = 1, 2 * CHUNK do t[k] = '' end
      chunks[n] = t
    end
  end
  -- Fetches, in one HMGET, the chunks of seqs `from` to `to` not fetched yet.
  function log.fetch(from, to)
    local wanted, fields = {}, {}
    local seen = {}
    for s = from, math.min(to, from + LOG - 1) do
      local n = math.floor(((s - 1) % LOG) / CHUNK)
      if chunks[n] == nil and not seen[n] then
        seen[n] = true
        wanted[#wanted + 1] = n
        fields[#fields + 1] = 'L' .. n
      end
    end
    if #fields == 0 then return end
    local got = redis.call('HMGET', room, unpack(fields))
    for i, n in ipairs(wanted) do decode(n, got[i]) end
  end
  local function chunkOf(slot)
    local n = math.floor(slot / CHUNK)
    if chunks[n] == nil then decode(n, redis.call('HGET', room, 'L' .. n)) end
    return chunks[n], n
  end
  -- The packed chunk of `slot` as stored (false for none), to search it without decoding.
  function log.raw(slot)
    chunkOf(slot)
    return raws[math.floor(slot / CHUNK)]
  end
  -- The slot's "a" and outcome, nil for none.
  function log.get(slot)
    local t = chunkOf(slot)
    local i = 2 * (slot % CHUNK)
    local a, o = t[i + 1], t[i + 2]
    if a == '' then a = nil end
    if o == '' then o = nil end
    return a, o
  end
  -- Sets the slot's "a" and outcome (nil for none); a chunk left empty leaves the hash.
  function log.put(slot, a, o)
    local t, n = chunkOf(slot)
    local i = 2 * (slot % CHUNK)
    t[i + 1], t[i + 2] = a or '', o or ''
    for k = 1, 2 * CHUNK do
      if t[k] ~= '' then
        raws[n] = cmsgpack.pack(t)
        redis.call('HSET', room, 'L' .. n, raws[n])
        return
      end
    end
    raws[n] = false
    redis.call('HDEL', room, 'L' .. n)
  end
  return log
end
-- A room logged one field per slot ('a' .. slot, 'o' .. slot, and 'i' .. id naming a kept id's
-- seq), by relays before the packed log, is packed once, in the run that first opens it.
local function packOldLog(log, room, seq, first)
  local fields = {}
  for slot = 0, LOG - 1 do
    fields[#fields + 1] = 'a' .. slot
    fields[#fields + 1] = 'o' .. slot
  end
  local got = redis.call('HMGET', room, unpack(fields))
  local ids = {}
  for s = math.max(first, seq - LOG + 1, 1), seq do
    local slot = (s - 1) % LOG
    local a, o = got[2 * slot + 1], got[2 * slot + 2]
    if a or o then log.put(slot, a or nil, o or nil) end
    if a then
      local id = string.match(a, '^.%d+:(.*)$') or string.sub(a, 2)
      if id ~= '' then ids[#ids + 1] = 'i' .. id end
    end
  end
  redis.call('HDEL', room, unpack(fields))
  if #ids > 0 then redis.call('HDEL', room, unpack(ids)) end
  redis.call('HSET', room, 'log', 2)
end
-- A logged command of a room created at `created` as {seq, action letter, id, outcome (0 none,
-- 1 pressed, 2 refused), reason, milliseconds of its deadline left}.
local function entry(s, a, o, created)
  local letter, due, id = logged(a)
  local code, reason = 0, ''
  if o then
    if o == '1' then code = 1 else code, reason = 2, string.sub(o, 2) end
  end
  local left = math.max(0, tonumber(created) + due - now)
  return {s, letter, id, code, reason, left}
end
-- The oldest kept seq of a room at `seq` whose 'first' field is `first`.
local function oldestKept(seq, first)
  return math.max(tonumber(first or '1'), seq - LOG + 1)
end
-- Kept command `s` leaves the log, and its id and reason leave the room's 'bytes'. Returns
-- their bytes.
local function dropCommand(log, room, s)
  local slot = (s - 1) % LOG
  local a, o = log.get(slot)
  local gone = 0
  if a then
    local _, _, id = logged(a)
    gone = gone + #id
  end
  if o then gone = gone + #o - 1 end
  if a or o then log.put(slot, nil, nil) end
  if gone > 0 then redis.call('HINCRBY', room, 'bytes', -gone) end
  return gone
end
-- While the kept ids and reasons pass TEXT, the oldest commands before `seq` go. Returns the
-- oldest kept seq then.
local function trimLog(log, room, first, seq)
  local bytes = tonumber(redis.call('HGET', room, 'bytes') or '0')
  local from = first
  while bytes > TEXT and first < seq do
    bytes = bytes - dropCommand(log, room, first)
    first = first + 1
  end
  if first ~= from then redis.call('HSET', room, 'first', first) end
  return first
end
)";
}

// Create, and reopen. KEYS[3] the miss counter; ARGV: key, total, idle milliseconds, window
// seconds, create limit, then 'm' and the miss limit for a reopen whose key did not verify.
// Returns -1 over the limit, 0 when the PIN is taken, 1 when created, 2 for that miss.
std::string createScript() {
    return prelude() + R"(
if ARGV[6] == 'm' then
  if tonumber(redis.call('GET', KEYS[3]) or '0') >= tonumber(ARGV[7]) then return -1 end
  redis.call('INCR', KEYS[3])
  redis.call('EXPIRE', KEYS[3], ARGV[4], 'NX')
  return 2
end
local n = tonumber(redis.call('GET', KEYS[2]) or '0')
if n >= tonumber(ARGV[5]) then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'key', ARGV[1], 'total', ARGV[2], 'seq', 0, 'slide', 1,
  'blackout', 0, 'created', now, 'log', 2)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
redis.call('INCR', KEYS[2])
redis.call('EXPIRE', KEYS[2], ARGV[4], 'NX')
return 1
)";
}

// The rooms' shared opening, `openRoom`: the lookup, the lifetime, the key, the miss limit and
// the sliding time-out, in the memory store's order. The time-out is set anew (with the time of
// it, "touched") only once a sixteenth of the idle time has passed since it was last set, so
// most reads write nothing. ARGV[1] idle milliseconds, ARGV[2] lifetime milliseconds, ARGV[3]
// window seconds, ARGV[4] miss limit; `keyArg` '' (a read that names no key) or 'k' and the
// key. Returns -1 over the limit (a live room is still kept alive), 0 for a miss, else 1,
// `v` = key, seq, slide, blackout, created, keyed mark, touched, settled, key profile, joined
// mark, first (the oldest kept seq once ids and reasons made the log drop commands), the log's
// layout ('2': packed), then the lifetime left, whether a command got its late outcome
// (settleLate), and the room's log (openLog). `endsIn`
// gives how long a room lives on unused: its time-out or its lifetime left, the sooner.
//
// Every command has its deadline (in its "a" value). "settled": every command up
// to it was acknowledged (a receiver's log read past it) or got LATE as its outcome once its
// deadline and the acknowledgement's trip had passed. Deadlines grow with seq, so the walk
// stops at the first command still within its time.
constexpr char kOpenRoom[] = R"(
local function settleLate(log, room, v)
  local seq = tonumber(v[2])
  local first = oldestKept(seq, v[11])
  local was = tonumber(v[8] or '0')
  local settled = math.max(was, first - 1)
  local added = 0
  while settled < seq do
    local slot = settled % LOG
    local a, o = log.get(slot)
    local _, due = logged(a)
    if tonumber(v[5]) + due + TRIP > now then break end
    if not o then
      log.put(slot, a, LATE)
      added = added + #LATE - 1
    end
    settled = settled + 1
  end
  if settled ~= was then redis.call('HSET', room, 'settled', settled) end
  v[8] = settled
  if added == 0 then return false end
  -- The late reason counts towards the log's bytes like a reported one.
  redis.call('HINCRBY', room, 'bytes', added)
  v[11] = trimLog(log, room, first, seq)
  return true
end
local function openRoom(room, counter, keyArg)
  local v = redis.call('HMGET', room, 'key', 'seq', 'slide', 'blackout', 'created', 'fk',
    'touched', 'settled', 'keys', 'fj', 'first', 'log')
  local left = 0
  if v[1] then
    left = tonumber(ARGV[2]) - (now - tonumber(v[5]))
    if left <= 0 then
      redis.call('DEL', room)
      v[1] = false
    end
  end
  local function touch()
    if now - tonumber(v[7] or v[5]) >= tonumber(ARGV[1]) / 16 then
      redis.call('PEXPIRE', room, math.min(tonumber(ARGV[1]), left))
      redis.call('HSET', room, 'touched', now)
    end
  end
  local given = keyArg ~= ''
  local rightKey = v[1] and given and ('k' .. v[1]) == keyArg
  if not rightKey and tonumber(redis.call('GET', counter) or '0') >= tonumber(ARGV[4]) then
    if v[1] then touch() end
    return -1
  end
  if not v[1] or (given and not rightKey) then
    redis.call('INCR', counter)
    redis.call('EXPIRE', counter, ARGV[3], 'NX')
    return 0
  end
  touch()
  local log = openLog(room)
  if v[12] ~= '2' then packOldLog(log, room, tonumber(v[2]), oldestKept(tonumber(v[2]), v[11])) end
  local late = settleLate(log, room, v)
  return 1, v, left, late, log
end
local function endsIn(room, left)
  local ttl = redis.call('PTTL', room)
  if ttl >= 0 and ttl < left then return ttl end
  return left
end
)";

// The head of command, outcome and key profile: their room is KEYS[1], its miss counter
// KEYS[2], the key ARGV[5]; falls through with `v`, `left`, `late` and the two marks.
constexpr char kRoomScriptHead[] = R"(
local status, v, left, late, log = openRoom(KEYS[1], KEYS[2], ARGV[5])
if status ~= 1 then return {status} end
local following = now < tonumber(v[6] or '0') and 1 or 0
local joined = now < tonumber(v[10] or '0') and 1 or 0
)";

// Reads, as many as came together on one connection, in one run: KEYS the room and its miss
// counter of each read, ARGV[1..4] as for openRoom, ARGV[5] the channel, then six for each
// read: the key ('' for none), the seq to read the log after ('' for none), and for a
// receiver's read (else '') the grace and hold milliseconds of its mark, its held read's number
// ('' for a first read) and '1' when that held read's connection closed (FollowMark). A
// receiver's log read acknowledges the commands up to its `after`. A first read that will be
// held is numbered ("rk"/"rj") and moves its mark on; one answered at once writes its mark only
// when it grows by a second, so a receiver polling every 0.35 s writes it every third poll. Returns
// each read's answer,
// {-1}, {0} or {1, seq, slide, blackout, following, missed, {commands}, ends in, joined, the
// read's number, key profile}.
std::string readScript() {
    return prelude() + kOpenRoom + R"(
local function readRoom(room, counter, keyArg, afterArg, graceArg, holdArg, heldArg, closedArg)
  local status, v, left, late, log = openRoom(room, counter, keyArg)
  if status ~= 1 then return {status}, false end
  local seq = tonumber(v[2])
  local waits = afterArg ~= '' and tonumber(afterArg) == seq
  local number = 0
  if graceArg ~= '' then
    if afterArg ~= '' then
      local through = math.min(tonumber(afterArg), seq)
      if through > v[8] then
        v[8] = through
        redis.call('HSET', room, 'settled', through)
      end
    end
    local who, at = 'j', 10
    if keyArg ~= '' then who, at = 'k', 6 end
    local mark = nil
    if heldArg == '' then
      local upto = now + tonumber(graceArg)
      local was = tonumber(v[at] or '0')
      if waits and tonumber(holdArg) > 0 then
        number = redis.call('HINCRBY', room, 'r' .. who, 1)
        upto = upto + tonumber(holdArg)
        if upto > was then mark = upto end
      elseif upto >= was + 1000 then
        -- A read answered at once (a poll) writes its mark only when it grows by a second.
        mark = upto
      end
    elseif tonumber(redis.call('HGET', room, 'r' .. who) or '0') == tonumber(heldArg) then
      if closedArg ~= '' then
        mark = now
      elseif not waits then
        mark = now + tonumber(graceArg)
      end
    end
    if mark then
      v[at] = mark
      redis.call('HSET', room, 'f' .. who, mark)
    end
  end
  local missed = 0
  local commands = {}
  if afterArg ~= '' and tonumber(afterArg) < seq then
    local after = tonumber(afterArg)
    if after + 1 < oldestKept(seq, v[11]) then
      missed = seq - after
    else
      log.fetch(after + 1, seq)
      for s = after + 1, seq do
        local a, o = log.get((s - 1) % LOG)
        commands[#commands + 1] = entry(s, a, o, v[5])
      end
    end
  end
  return {1, seq, v[3], tonumber(v[4]), now < tonumber(v[6] or '0') and 1 or 0, missed,
          commands, endsIn(room, left), now < tonumber(v[10] or '0') and 1 or 0, number,
          v[9] or ''}, late
end
local answers = {}
for i = 1, #KEYS / 2 do
  local at = 5 + 6 * (i - 1)
  local answer, late = readRoom(KEYS[2 * i - 1], KEYS[2 * i], ARGV[at + 1], ARGV[at + 2],
    ARGV[at + 3], ARGV[at + 4], ARGV[at + 5], ARGV[at + 6])
  if late then redis.call('PUBLISH', ARGV[5], string.sub(KEYS[2 * i - 1], 6)) end
  answers[i] = answer
end
return answers
)";
}

// Command. ARGV[6] the action, ARGV[7] the id ('' for none), ARGV[8] the channel, ARGV[9] the
// PIN, ARGV[10] the deadline in milliseconds. A kept id applies nothing and names its command.
// Returns {1, seq, slide, blackout, following, repeated, command, ends in, joined}.
std::string commandScript() {
    return prelude() + kOpenRoom + kRoomScriptHead + R"(
local id = ARGV[7]
if id ~= '' then
  -- A kept command with this id: the chunks whose packed bytes hold the id are searched.
  local last = tonumber(v[2])
  local from = oldestKept(last, v[11])
  log.fetch(from, last)
  local chunk, holds = -1, false
  for kept = from, last do
    local slot = (kept - 1) % LOG
    if math.floor(slot / CHUNK) ~= chunk then
      chunk = math.floor(slot / CHUNK)
      local raw = log.raw(slot)
      holds = raw and string.find(raw, id, 1, true) ~= nil
    end
    if holds then
      local a, o = log.get(slot)
      local _, _, keptId = logged(a)
      if keptId == id then
        if late then redis.call('PUBLISH', ARGV[8], ARGV[9]) end
        return {1, last, v[3], tonumber(v[4]), following, 1, entry(kept, a, o, v[5]),
                endsIn(KEYS[1], left), joined}
      end
    end
  end
end
local letter = string.sub(ARGV[6], 1, 1)
local blackout = tonumber(v[4])
if letter == 'n' then
  redis.pcall('HINCRBY', KEYS[1], 'slide', 1)
elseif letter == 'p' then
  redis.pcall('HINCRBY', KEYS[1], 'slide', -1)
elseif letter == 'e' then
  -- Exit changes neither slide nor blackout.
else
  blackout = 1 - blackout
  redis.call('HSET', KEYS[1], 'blackout', blackout)
end
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
local slot = (seq - 1) % LOG
local first = tonumber(v[11] or '1')
if seq - LOG >= first then
  dropCommand(log, KEYS[1], seq - LOG)  -- the command whose slot this is
  first = seq - LOG + 1
  redis.call('HSET', KEYS[1], 'first', first)
end
log.put(slot, letter .. (now - tonumber(v[5]) + tonumber(ARGV[10])) .. ':' .. id, nil)
if id ~= '' then
  redis.call('HINCRBY', KEYS[1], 'bytes', #id)
  trimLog(log, KEYS[1], first, seq)
end
redis.call('PUBLISH', ARGV[8], ARGV[9])
return {1, seq, redis.call('HGET', KEYS[1], 'slide'), blackout, following, 0,
        {seq, letter, id, 0, '', tonumber(ARGV[10])}, endsIn(KEYS[1], left), joined}
)";
}

// Outcomes. ARGV[6] the channel, ARGV[7] the PIN, then pairs of seq and outcome ('1' pressed,
// '0' and the reason). An outcome for a command not kept, or already known, is ignored.
// Returns {1}.
std::string outcomeScript() {
    return prelude() + kOpenRoom + kRoomScriptHead + R"(
local seq = tonumber(v[2])
local first = oldestKept(seq, v[11])
local changed = late
local added = 0
for i = 8, #ARGV - 1, 2 do
  local s = tonumber(ARGV[i])
  if s and s >= first and s <= seq then
    local slot = (s - 1) % LOG
    local a, o = log.get(slot)
    if not o then
      log.put(slot, a, ARGV[i + 1])
      changed = true
      added = added + #ARGV[i + 1] - 1
    end
  end
end
if added > 0 then
  redis.call('HINCRBY', KEYS[1], 'bytes', added)
  trimLog(log, KEYS[1], first, seq)
end
if changed then redis.call('PUBLISH', ARGV[6], ARGV[7]) end
return {1}
)";
}

// Key profile. ARGV[6] the channel, ARGV[7] the PIN, ARGV[8] the profile. Returns {1}.
std::string keysScript() {
    return prelude() + kOpenRoom + kRoomScriptHead + R"(
redis.call('HSET', KEYS[1], 'keys', ARGV[8])
if late then redis.call('PUBLISH', ARGV[6], ARGV[7]) end
return {1}
)";
}

// The store's scripts, in the order of `Script`.
enum Script : std::size_t { kCreate, kRead, kCommand, kOutcome, kKeys, kHealth };
std::vector<std::string> scripts() {
    return {createScript(),  readScript(), commandScript(),
            outcomeScript(), keysScript(), "return 1"};
}

bool isUnknown(RedisFate fate) { return fate == RedisFate::TimedOut || fate == RedisFate::Lost; }

bool isInteger(const redisReply* reply) { return reply->type == REDIS_REPLY_INTEGER; }

std::string_view textOf(const redisReply* reply) { return {reply->str, reply->len}; }

std::optional<std::int64_t> integerText(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// {seq, action letter, id, outcome code, reason} as a logged command.
std::optional<LoggedCommand> commandOf(const redisReply* reply) {
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 6 || !isInteger(reply->element[0]) ||
        reply->element[1]->type != REDIS_REPLY_STRING ||
        reply->element[2]->type != REDIS_REPLY_STRING || !isInteger(reply->element[3]) ||
        reply->element[4]->type != REDIS_REPLY_STRING || !isInteger(reply->element[5])) {
        return std::nullopt;
    }
    LoggedCommand command;
    command.seq = reply->element[0]->integer;
    const std::string_view letter = textOf(reply->element[1]);
    command.action = letter == "n"   ? RoomAction::Next
                     : letter == "p" ? RoomAction::Prev
                     : letter == "e" ? RoomAction::Esc
                                     : RoomAction::Blackout;
    command.id = std::string(textOf(reply->element[2]));
    if (reply->element[3]->integer != 0) {
        command.outcome =
            CommandOutcome{reply->element[3]->integer == 1, std::string(textOf(reply->element[4]))};
    }
    command.left = std::chrono::milliseconds(reply->element[5]->integer);
    return command;
}

// The head all room replies share, {status, seq, slide, blackout, following, x, y, ends in,
// joined, ...}: the status (Ok only when the rest is well formed too), the state, the marks and
// the room's time left.
struct RoomHead {
    StoreStatus status = StoreStatus::Unavailable;
    RoomState state;
    bool following = false;
    std::chrono::milliseconds endsIn{0};
    bool joined = false;
};
RoomHead headOf(RedisFate fate, const redisReply* reply) {
    if (isUnknown(fate)) return {StoreStatus::Unknown, {}, false, {}};
    if (fate != RedisFate::Replied || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        !isInteger(reply->element[0])) {
        return {};
    }
    const long long status = reply->element[0]->integer;
    if (status < 0) return {StoreStatus::Limited, {}, false, {}};
    if (status == 0) return {StoreStatus::Missing, {}, false, {}};
    if (reply->elements < 9 || !isInteger(reply->element[1]) ||
        reply->element[2]->type != REDIS_REPLY_STRING || !isInteger(reply->element[3]) ||
        !isInteger(reply->element[4]) || !isInteger(reply->element[5]) ||
        !isInteger(reply->element[7]) || !isInteger(reply->element[8])) {
        return {};
    }
    const std::optional<std::int64_t> slide = integerText(textOf(reply->element[2]));
    if (!slide) return {};
    return {StoreStatus::Ok,
            RoomState{reply->element[1]->integer, *slide, reply->element[3]->integer != 0},
            reply->element[4]->integer != 0, std::chrono::milliseconds(reply->element[7]->integer),
            reply->element[8]->integer != 0};
}

RoomReply readReplyOf(RedisFate fate, const redisReply* reply) {
    const RoomHead head = headOf(fate, reply);
    RoomReply room;
    room.status = head.status;
    if (head.status != StoreStatus::Ok) return room;
    if (reply->elements != 11 || !isInteger(reply->element[9]) ||
        reply->element[10]->type != REDIS_REPLY_STRING) {
        return RoomReply{};
    }
    room.state = head.state;
    room.following = head.following;
    room.joined = head.joined;
    room.endsIn = head.endsIn;
    room.followRead = static_cast<std::uint64_t>(reply->element[9]->integer);
    room.keys = std::string(textOf(reply->element[10]));
    room.log.missed = reply->element[5]->integer;
    const redisReply* commands = reply->element[6];
    // An empty Lua table comes back as an empty array.
    if (commands->type != REDIS_REPLY_ARRAY) return RoomReply{};
    for (std::size_t i = 0; i < commands->elements; ++i) {
        std::optional<LoggedCommand> command = commandOf(commands->element[i]);
        if (!command) return RoomReply{};
        room.log.commands.push_back(std::move(*command));
    }
    return room;
}

CommandReply commandReplyOf(RedisFate fate, const redisReply* reply) {
    const RoomHead head = headOf(fate, reply);
    CommandReply answer;
    answer.status = head.status;
    if (head.status != StoreStatus::Ok) return answer;
    std::optional<LoggedCommand> command = commandOf(reply->element[6]);
    if (!command) return CommandReply{};
    answer.state = head.state;
    answer.following = head.following;
    answer.joined = head.joined;
    answer.endsIn = head.endsIn;
    answer.command = std::move(*command);
    return answer;
}

StoreStatus statusOf(RedisFate fate, const redisReply* reply) {
    if (isUnknown(fate)) return StoreStatus::Unknown;
    if (fate != RedisFate::Replied || reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        !isInteger(reply->element[0])) {
        return StoreStatus::Unavailable;
    }
    const long long status = reply->element[0]->integer;
    return status < 0 ? StoreStatus::Limited : status == 0 ? StoreStatus::Missing : StoreStatus::Ok;
}

std::string millisecondsOf(std::chrono::seconds seconds) {
    return std::to_string(std::chrono::milliseconds(seconds).count());
}

// The keys and the arguments of the scripts' shared head. `key`: none checks no key.
std::vector<std::string> roomArgs(const RelayLimits& limits, const std::string& pin,
                                  const std::string& client,
                                  const std::optional<std::string>& key) {
    return {"2",
            "room:" + pin,
            "limit:miss:" + client,
            millisecondsOf(limits.roomIdle),
            millisecondsOf(limits.roomLifetime),
            std::to_string(limits.window.count()),
            std::to_string(limits.missesPerWindow),
            key ? "k" + *key : std::string()};
}

}  // namespace

struct RedisRoomStore::ReadBatch {
    std::vector<std::string> keys;  // each read's room and miss counter
    std::vector<std::string> args;  // each read's key, after and follow
    std::vector<std::function<void(RoomReply)>> done;
    bool sendPosted = false;
};

struct RedisRoomStore::Create {
    std::string client;
    std::string pin;
    std::string key;
    std::int64_t total = 1;
    int draws = 1;
    // A reopen: the PIN is not drawn again; `verified` false sends only the miss.
    bool reopen = false;
    bool verified = true;
    std::function<void(CreatedRoom)> done;
};

RedisRoomStore::RedisRoomStore(RedisAddress address, RelayLimits limits,
                               const std::vector<boost::asio::io_context*>& contexts, RoomKeys keys)
    : limits_(limits), keys_(std::move(keys)) {
    for (boost::asio::io_context* context : contexts) {
        connections_.push_back(std::make_unique<RedisConnection>(
            *context, address.host, address.port, scripts(), kReplyTimeout));
        readBatches_.push_back(std::make_unique<ReadBatch>());
    }
    subscriber_ =
        std::make_unique<RedisSubscriber>(*contexts.front(), address.host, address.port,
                                          kRoomEventsChannel, [this](const std::string& pin) {
                                              if (listener_) listener_(pin);
                                          });
}

RedisRoomStore::~RedisRoomStore() {
    for (const auto& batch : readBatches_) {
        for (auto& done : batch->done) done(RoomReply{});
    }
}

std::optional<std::size_t> RedisRoomStore::connectionHere() const {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i]->runsHere()) return i;
    }
    return std::nullopt;
}

void RedisRoomStore::setChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

void RedisRoomStore::run(RedisCommand command) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        connections_[*here]->send(std::move(command));
        return;
    }
    RedisConnection& first = *connections_.front();
    boost::asio::post(first.context(), [&first, command = std::move(command)]() mutable {
        first.send(std::move(command));
    });
}

void RedisRoomStore::createRoom(const std::string& client, std::int64_t total,
                                std::function<void(CreatedRoom)> done) {
    std::optional<std::string> pin = drawRoomPin();
    std::optional<std::string> key = pin ? keys_.draw(*pin) : std::nullopt;
    if (!key) {
        done(CreatedRoom{});
        return;
    }
    startCreate(std::make_shared<Create>(
        Create{client, std::move(*pin), std::move(*key), total, 1, false, true, std::move(done)}));
}

void RedisRoomStore::reopenRoom(const std::string& client, std::int64_t total,
                                const std::string& pin, const std::string& key,
                                std::function<void(CreatedRoom)> done) {
    const bool verified = keys_.verifies(pin, key);
    startCreate(std::make_shared<Create>(
        Create{client, pin, key, total, 1, true, verified, std::move(done)}));
}

void RedisRoomStore::startCreate(std::shared_ptr<Create> create) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        sendCreate(*connections_[*here], std::move(create));
        return;
    }
    RedisConnection& first = *connections_.front();
    boost::asio::post(first.context(), [this, &first, create = std::move(create)]() mutable {
        sendCreate(first, std::move(create));
    });
}

// A PIN that is live already is drawn again, on the same connection (a reopen's is Taken).
void RedisRoomStore::sendCreate(RedisConnection& connection, std::shared_ptr<Create> create) {
    std::vector<std::string> args = {"3",
                                     "room:" + create->pin,
                                     "limit:create:" + create->client,
                                     "limit:miss:" + create->client,
                                     create->key,
                                     std::to_string(create->total),
                                     millisecondsOf(limits_.roomIdle),
                                     std::to_string(limits_.window.count()),
                                     std::to_string(limits_.createsPerWindow)};
    if (!create->verified) {
        args.emplace_back("m");
        args.push_back(std::to_string(limits_.missesPerWindow));
    }
    connection.send({kCreate, std::move(args),
                     [this, &connection, create](RedisFate fate, const redisReply* reply) {
                         if (isUnknown(fate)) {
                             create->done(CreatedRoom{StoreStatus::Unknown, {}, {}});
                         } else if (fate != RedisFate::Replied || !isInteger(reply)) {
                             create->done(CreatedRoom{});
                         } else if (reply->integer < 0) {
                             create->done(CreatedRoom{StoreStatus::Limited, {}, {}});
                         } else if (reply->integer == 2) {
                             create->done(CreatedRoom{StoreStatus::Missing, {}, {}});
                         } else if (reply->integer > 0) {
                             create->done(CreatedRoom{StoreStatus::Ok, create->pin, create->key});
                         } else if (create->reopen) {
                             create->done(CreatedRoom{StoreStatus::Taken, {}, {}});
                         } else if (std::optional<std::string> pin = drawRoomPin();
                                    pin && ++create->draws <= kPinDraws) {
                             std::optional<std::string> key = keys_.draw(*pin);
                             if (!key) {
                                 create->done(CreatedRoom{});
                                 return;
                             }
                             create->pin = std::move(*pin);
                             create->key = std::move(*key);
                             sendCreate(connection, create);
                         } else {
                             create->done(CreatedRoom{});
                         }
                     }});
}

void RedisRoomStore::readRoom(const RoomRead& read, std::function<void(RoomReply)> done) {
    if (const std::optional<std::size_t> here = connectionHere()) {
        queueRead(*here, read, std::move(done));
        return;
    }
    boost::asio::post(
        connections_.front()->context(),
        [this, read, done = std::move(done)]() mutable { queueRead(0, read, std::move(done)); });
}

void RedisRoomStore::queueRead(std::size_t connection, const RoomRead& read,
                               std::function<void(RoomReply)> done) {
    ReadBatch& batch = *readBatches_[connection];
    batch.keys.push_back("room:" + read.pin);
    batch.keys.push_back("limit:miss:" + read.client);
    batch.args.push_back(read.key ? "k" + *read.key : std::string());
    batch.args.push_back(read.after ? std::to_string(*read.after) : std::string());
    if (read.follow) {
        batch.args.push_back(std::to_string(read.follow->grace.count()));
        batch.args.push_back(std::to_string(read.follow->hold.count()));
        batch.args.push_back(read.follow->heldRead ? std::to_string(*read.follow->heldRead)
                                                   : std::string());
        batch.args.push_back(read.follow->closed ? "1" : "");
    } else {
        batch.args.insert(batch.args.end(), 4, std::string());
    }
    batch.done.push_back(std::move(done));
    if (batch.done.size() >= kMaxReadsPerRun) {
        sendReads(connection);
    } else if (!batch.sendPosted) {
        batch.sendPosted = true;
        boost::asio::post(connections_[connection]->context(), [this, connection] {
            readBatches_[connection]->sendPosted = false;
            sendReads(connection);
        });
    }
}

void RedisRoomStore::sendReads(std::size_t connection) {
    ReadBatch& batch = *readBatches_[connection];
    if (batch.done.empty()) return;
    std::vector<std::string> args;
    args.reserve(1 + batch.keys.size() + 4 + batch.args.size());
    args.push_back(std::to_string(batch.keys.size()));
    std::move(batch.keys.begin(), batch.keys.end(), std::back_inserter(args));
    args.push_back(millisecondsOf(limits_.roomIdle));
    args.push_back(millisecondsOf(limits_.roomLifetime));
    args.push_back(std::to_string(limits_.window.count()));
    args.push_back(std::to_string(limits_.missesPerWindow));
    args.emplace_back(kRoomEventsChannel);
    std::move(batch.args.begin(), batch.args.end(), std::back_inserter(args));
    batch.keys.clear();
    batch.args.clear();
    std::vector<std::function<void(RoomReply)>> done = std::move(batch.done);
    batch.done.clear();
    connections_[connection]->send(
        {kRead, std::move(args), [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             const bool each = fate == RedisFate::Replied && reply->type == REDIS_REPLY_ARRAY &&
                               reply->elements == done.size();
             for (std::size_t i = 0; i < done.size(); ++i) {
                 done[i](each ? readReplyOf(fate, reply->element[i]) : readReplyOf(fate, reply));
             }
         }});
}

void RedisRoomStore::commandRoom(const RoomCommand& command,
                                 std::function<void(CommandReply)> done) {
    std::vector<std::string> args = roomArgs(limits_, command.pin, command.client, command.key);
    args.emplace_back(roomActionName(command.action));
    args.push_back(command.id);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(command.pin);
    args.push_back(std::to_string(limits_.commandDeadline.count()));
    run({kCommand, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(commandReplyOf(fate, reply));
         }});
}

void RedisRoomStore::reportOutcomes(const OutcomeReport& report,
                                    std::function<void(StoreStatus)> done) {
    std::vector<std::string> args = roomArgs(limits_, report.pin, report.client, report.key);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(report.pin);
    for (const OutcomeReport::Entry& entry : report.outcomes) {
        args.push_back(std::to_string(entry.seq));
        args.push_back(entry.outcome.pressed ? "1" : "0" + entry.outcome.reason);
    }
    run({kOutcome, std::move(args),
         [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(statusOf(fate, reply));
         }});
}

void RedisRoomStore::setKeyProfile(const std::string& client, const std::string& pin,
                                   const std::string& key, const std::string& keys,
                                   std::function<void(StoreStatus)> done) {
    std::vector<std::string> args = roomArgs(limits_, pin, client, key);
    args.emplace_back(kRoomEventsChannel);
    args.push_back(pin);
    args.push_back(keys);
    run({kKeys, std::move(args), [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(statusOf(fate, reply));
         }});
}

void RedisRoomStore::checkHealth(std::function<void(bool)> done) {
    if (!subscriber_->subscribed()) {
        done(false);  // commands here would not wake reads held on other relays
        return;
    }
    run({kHealth, {"0"}, [done = std::move(done)](RedisFate fate, const redisReply* reply) {
             done(fate == RedisFate::Replied && isInteger(reply) && reply->integer == 1);
         }});
}

RedisServerCheck checkRedisServer(const RedisAddress& address) {
    redisContext* context =
        redisConnectWithTimeout(address.host.c_str(), address.port, kCheckTimeout);
    RedisServerCheck check;
    if (context != nullptr && context->err == 0 &&
        redisSetTimeout(context, kCheckTimeout) == REDIS_OK) {
        auto* reply = static_cast<redisReply*>(redisCommand(context, "INFO server"));
        if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
            check.reached = true;
            check.problem = redisVersionProblem(textOf(reply));
        } else if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
            check.reached = true;
            check.problem = "the server refused INFO: " + std::string(textOf(reply));
        }
        if (reply != nullptr) freeReplyObject(reply);
    }
    if (context != nullptr) redisFree(context);
    return check;
}

}  // namespace lecternix::relay
