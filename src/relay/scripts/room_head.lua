-- The head of command, outcome and key profile: their room is KEYS[1], its miss counter
-- KEYS[2], the key ARGV[5]; falls through with `v`, `left`, `late` and the two marks.
-- After prelude.lua and open_room.lua.
local status, v, left, late, log = openRoom(KEYS[1], KEYS[2], ARGV[5])
if status ~= 1 then return {status} end
local following = now < tonumber(v[6] or '0') and 1 or 0
local joined = now < tonumber(v[10] or '0') and 1 or 0
