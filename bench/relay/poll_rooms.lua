-- wrk script for bench/relay/run.sh: each request polls a room drawn at random from the PIN file
-- named by ROOMS_FILE (one PIN a line), and one machine-readable line is printed at the end.
local pins = {}
for line in io.lines(os.getenv("ROOMS_FILE")) do pins[#pins + 1] = line end

function request()
    return wrk.format("GET", "/api/room?room=" .. pins[math.random(#pins)])
end

function done(summary, latency, requests)
    local errors = summary.errors
    local faults = errors.connect + errors.read + errors.write + errors.status + errors.timeout
    io.write(string.format("requests=%d errors=%d rps=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
        summary.requests, faults, summary.requests / (summary.duration / 1e6),
        latency:percentile(50), latency:percentile(99), latency.max))
end
