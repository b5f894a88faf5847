-- The rooms' shared opening, `openRoom`: the lookup, the lifetime, the key, the miss limit and
-- the sliding time-out, in the memory store's order. The time-out is set anew (with the time of
-- it, "touched") only once a sixteenth of the idle time has passed since it was last set, so
-- most reads write nothing. ARGV[1] idle milliseconds, ARGV[2] lifetime milliseconds, ARGV[3]
-- window seconds, ARGV[4] miss limit; `keyArg` '' (a read that names no key) or 'k' and the
-- key. Without a `counter` (a cluster, where the address's counter is on a slot of its own)
-- the count is taken as 0, ARGV[4] is 0 for an address the relay found over its limit, and a
-- miss is returned as -2 for the relay to count. Returns -1 over the limit (a live room is still
-- kept alive), 0 for a miss, else 1,
-- `v` = key, seq, slide, blackout, created, keyed mark, touched, settled, key profile, joined
-- mark, first (the oldest kept seq once ids and reasons made the log drop commands), the log's
-- layout ('2': packed), then the lifetime left, whether a command got its late outcome
-- (settleLate), and the room's log (openLog). `endsIn`
-- gives how long a room lives on unused: its time-out or its lifetime left, the sooner.
--
-- Every command has its deadline (in its "a" value). "settled": every command up
-- to it was acknowledged (a receiver's log read past it) or got LATE as its outcome once its
-- deadline and the acknowledgement's trip had passed. Deadlines grow with seq, so the walk
-- stops at the first command still within its time.
-- After prelude.lua.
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
  local count = counter and tonumber(redis.call('GET', counter) or '0') or 0
  if not rightKey and count >= tonumber(ARGV[4]) then
    if v[1] then touch() end
    return -1
  end
  if not v[1] or (given and not rightKey) then
    if not counter then return -2 end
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
