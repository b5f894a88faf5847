-- Key profile. ARGV[6] the channel, ARGV[7] the PIN, ARGV[8] the profile; a change is
-- published. Returns {1}.
-- After prelude.lua, open_room.lua and room_head.lua.
redis.call('HSET', KEYS[1], 'keys', ARGV[8])
if late or v[9] ~= ARGV[8] then publish(ARGV[6], ARGV[7]) end
return {1}
