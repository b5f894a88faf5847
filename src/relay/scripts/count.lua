-- A cluster's per-address counter, a key of its own on its own slot (the room's script cannot
-- reach it): KEYS[1] the counter, ARGV[1] the window in seconds, ARGV[2] the limit. Over the
-- limit it is left as it is and -1 returned, else it counts one and 0 is returned.
-- After prelude.lua.
if tonumber(redis.call('GET', KEYS[1]) or '0') >= tonumber(ARGV[2]) then return -1 end
redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], ARGV[1], 'NX')
return 0
