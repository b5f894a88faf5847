-- Slide number. ARGV[6] the channel, ARGV[7] the PIN, ARGV[8] the slide as "N/C", or '' to
-- forget it; a change is published. Returns {1}.
-- After prelude.lua, open_room.lua and room_head.lua.
if ARGV[8] == '' then
  redis.call('HDEL', KEYS[1], 'sn')
else
  redis.call('HSET', KEYS[1], 'sn', ARGV[8])
end
if late or (v[13] or '') ~= ARGV[8] then publish(ARGV[6], ARGV[7]) end
return {1}
