-- wrk script for bench/lan/run.sh: the method from WRK_METHOD, and one machine-readable line at
-- the end in the form cycle_client prints.
wrk.method = os.getenv("WRK_METHOD") or "GET"

function done(summary, latency, requests)
    local errors = summary.errors
    local faults = errors.connect + errors.read + errors.write + errors.status + errors.timeout
    io.write(string.format("requests=%d errors=%d rps=%.0f p50_us=%.1f p99_us=%.1f\n",
        summary.requests, faults, summary.requests / (summary.duration / 1e6),
        latency:percentile(50), latency:percentile(99)))
end
