-- Shared by every script. The store puts LOG, TEXT, TRIP and LATE (the log's commands, its
-- bytes of ids and reasons, the acknowledgement's trip in ms, the late outcome) before it.
-- Every script gets KEYS[1] the room and KEYS[2] the counter (none in a cluster: see openRoom). Times are milliseconds of Redis's
-- own clock (TIME), so relays with unlike clocks agree on a room's age and on whether it is
-- followed. Slides are changed by HINCRBY and read back as strings, so they stay exact int64;
-- HINCRBY's overflow error leaves the slide where it is (saturating).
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
-- Tells `channel` that room `pin` changed: a channel under a hash tag (a cluster's, one for
-- each room, on the room's slot) by sharded pub/sub, the one channel of a single server by
-- PUBLISH.
local function publish(channel, pin)
  if string.sub(channel, -1) == '}' then
    redis.call('SPUBLISH', channel, pin)
  else
    redis.call('PUBLISH', channel, pin)
  end
end
