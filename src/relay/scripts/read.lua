-- Reads, as many as came together on one connection, in one run: KEYS the room and its miss
-- counter of each read (a cluster's run: one read, its room alone), ARGV[1..4] as for openRoom, ARGV[5] the channel, then six for each
-- read: the key ('' for none), the seq to read the log after ('' for none), and for a
-- receiver's read (else '') the grace and hold milliseconds of its mark, its held read's number
-- ('' for a first read) and '1' when that held read's connection closed (FollowMark). A
-- receiver's log read acknowledges the commands up to its `after`. A first read that will be
-- held is numbered ("rk"/"rj") and moves its mark on; one answered at once writes its mark only
-- when it grows by a second, so a receiver polling every 0.35 s writes it every third poll. Returns
-- each read's answer,
-- {-1}, {0} or {1, seq, slide, blackout, following, missed, {commands}, ends in, joined, the
-- read's number, key profile, marks end in}. A close that ends a live mark is published.
-- After prelude.lua and open_room.lua.
-- How long until the sooner live mark ends, 0 when neither is live.
local function markLeft(v)
  local left = 0
  for _, at in ipairs({6, 10}) do
    local m = tonumber(v[at] or '0') - now
    if m > 0 and (left == 0 or m < left) then left = m end
  end
  return left
end
local function readRoom(room, counter, keyArg, afterArg, graceArg, holdArg, heldArg, closedArg)
  local status, v, left, late, log = openRoom(room, counter, keyArg)
  if status ~= 1 then return {status}, false end
  local seq = tonumber(v[2])
  local waits = afterArg ~= '' and tonumber(afterArg) == seq
  local number = 0
  local ended = false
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
        -- A receiver gone stops following at once: a change the phones hear of.
        ended = tonumber(v[at] or '0') > now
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
          v[9] or '', markLeft(v)}, late or ended
end
-- In a cluster a run has one read, its room alone in KEYS (see openRoom): "room:{PIN}".
local keysPerRead = #KEYS == 1 and 1 or 2
local answers = {}
for i = 1, #KEYS / keysPerRead do
  local at = 5 + 6 * (i - 1)
  local room = KEYS[keysPerRead * (i - 1) + 1]
  local counter = keysPerRead == 2 and KEYS[2 * i] or nil
  local answer, late = readRoom(room, counter, ARGV[at + 1], ARGV[at + 2],
    ARGV[at + 3], ARGV[at + 4], ARGV[at + 5], ARGV[at + 6])
  if late then publish(ARGV[5], (string.gsub(string.sub(room, 6), '[{}]', ''))) end
  answers[i] = answer
end
return answers
