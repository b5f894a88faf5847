-- wrk script for bench/relay/run.sh: creates rooms, each from its own forwarded client address
-- (the relay must trust 127.0.0.1 as a proxy), until every thread has made ROOMS_PER_THREAD; then
-- the thread writes a line to DONE_FILE (wrk itself runs on to its -d).
local threads = 0

function setup(thread)
    thread:set("id", threads)
    threads = threads + 1
end

local made = 0
local limit = tonumber(os.getenv("ROOMS_PER_THREAD"))
local body = '{"action":"create","total":120}'

function request()
    made = made + 1
    local n = made
    local address = string.format("%d.%d.%d.%d", 100 + id, math.floor(n / 65536) % 256,
        math.floor(n / 256) % 256, n % 256)
    return wrk.format("POST", "/api/room", {["Content-Type"] = "application/json",
        ["X-Forwarded-For"] = address}, body)
end

local answered = 0
function response(status)
    answered = answered + 1
    if status ~= 200 then
        io.write("create answered " .. status .. "\n")
        wrk.thread:stop()
    end
    if answered == limit then
        local done = io.open(os.getenv("DONE_FILE"), "a")
        done:write("done\n")
        done:close()
        wrk.thread:stop()
    end
end
