-- Outcomes. ARGV[6] the channel, ARGV[7] the PIN, then pairs of seq and outcome ('1' pressed,
-- '0' and the reason). An outcome for a command not kept, or already known, is ignored.
-- Returns {1}.
-- After prelude.lua, open_room.lua and room_head.lua.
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
if changed then publish(ARGV[6], ARGV[7]) end
return {1}
