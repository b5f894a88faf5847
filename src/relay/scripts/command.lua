-- Command. ARGV[6] the action, ARGV[7] the id ('' for none), ARGV[8] the channel, ARGV[9] the
-- PIN, ARGV[10] the deadline in milliseconds. A kept id applies nothing and names its command.
-- Returns {1, seq, slide, blackout, following, repeated, command, ends in, joined}.
-- After prelude.lua, open_room.lua and room_head.lua.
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
        if late then publish(ARGV[8], ARGV[9]) end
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
publish(ARGV[8], ARGV[9])
return {1, seq, redis.call('HGET', KEYS[1], 'slide'), blackout, following, 0,
        {seq, letter, id, 0, '', tonumber(ARGV[10])}, endsIn(KEYS[1], left), joined}
