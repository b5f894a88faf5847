-- Create, and reopen. KEYS[3] the miss counter; ARGV: key, total, idle milliseconds, window
-- seconds, create limit, then 'm' and the miss limit for a reopen whose key did not verify.
-- Returns -1 over the limit, 0 when the PIN is taken, 1 when created, 2 for that miss. In a
-- cluster KEYS is the room alone: the relay checks and counts the address's creates itself
-- (count.lua), and a reopen's miss is count.lua's alone.
-- After prelude.lua.
if ARGV[6] == 'm' then
  if tonumber(redis.call('GET', KEYS[3]) or '0') >= tonumber(ARGV[7]) then return -1 end
  redis.call('INCR', KEYS[3])
  redis.call('EXPIRE', KEYS[3], ARGV[4], 'NX')
  return 2
end
local n = KEYS[2] and tonumber(redis.call('GET', KEYS[2]) or '0') or 0
if n >= tonumber(ARGV[5]) then return -1 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'key', ARGV[1], 'total', ARGV[2], 'seq', 0, 'slide', 1,
  'blackout', 0, 'created', now, 'log', 2)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
if KEYS[2] then
  redis.call('INCR', KEYS[2])
  redis.call('EXPIRE', KEYS[2], ARGV[4], 'NX')
end
return 1
