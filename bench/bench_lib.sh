# Shared helpers of the benchmark scripts (sourced, not run). Every process a script starts goes
# through bench_spawn, and bench_stop_all (run by the EXIT trap) ends exactly those, by PID.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${LECTERNIX_BUILD_DIR:-$bench_root/build}
bench_tmp=$(mktemp -d)
bench_pids=()

bench_stop_all() {
    local i
    for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
        kill "${bench_pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
        wait "${bench_pids[i]}" 2>/dev/null || true
    done
    bench_pids=()
    [ -n "${BENCH_KEEP_TMP:-}" ] || rm -rf "$bench_tmp"
}
trap bench_stop_all EXIT

# Reruns the calling script inside its own Xvfb unless it already runs in one.
bench_need_xvfb() {
    if [ -z "${LECTERNIX_BENCH_XVFB:-}" ]; then
        LECTERNIX_BENCH_XVFB=1 exec "$bench_root/tests/support/with-xvfb.sh" "$0" "$@"
    fi
}

bench_need() {
    local file
    for file in "$@"; do
        [ -x "$file" ] || { echo "missing $file: build the tree first (see README)" >&2; exit 1; }
    done
}

# bench_need_tools COMMAND...: exits naming the first command that is not installed.
bench_need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
    done
}

# bench_spawn NAME COMMAND...: starts COMMAND in the background with its output in
# $bench_tmp/NAME.out and .err; its PID is in bench_pid.
bench_spawn() {
    local name=$1
    shift
    "$@" >"$bench_tmp/$name.out" 2>"$bench_tmp/$name.err" </dev/null &
    bench_pid=$!
    bench_pids+=("$bench_pid")
}

# bench_stop PID: ends one process started by bench_spawn.
bench_stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    local kept=() pid
    for pid in "${bench_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    bench_pids=("${kept[@]}")
}

# bench_wait_line FILE PATTERN [SECONDS]: prints the first line of FILE matching the extended
# regular expression PATTERN, waiting up to SECONDS (default 20); fails when none came.
bench_wait_line() {
    local deadline=$((SECONDS + ${3:-20})) line
    while [ "$SECONDS" -le "$deadline" ]; do
        line=$(grep -m1 -E "$2" "$1" 2>/dev/null || true)
        if [ -n "$line" ]; then
            echo "$line"
            return 0
        fi
        sleep 0.02
    done
    echo "timed out waiting for /$2/ in $1" >&2
    return 1
}

# A TCP port free on 127.0.0.1 right now (the kernel's choice).
bench_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the key probe window and waits until it holds the focus; its PID is in probe_pid.
bench_start_probe() {
    bench_spawn probe "$bench_build/tests/support/x11_probe"
    probe_pid=$bench_pid
    bench_wait_line "$bench_tmp/probe.out" '^ready$' >/dev/null
}

# bench_start_receiver NAME [ARGS...]: starts the headless receiver (the binary in
# $receiver_binary, else the build's) with the XTest keyboard on a free port and waits for its
# pairing link; sets receiver_pid, receiver_port, receiver_token.
bench_start_receiver() {
    local name=$1 link
    shift
    # An X11 session on the bench's own Xvfb, so that the answer names the probe window.
    bench_spawn "$name" env -u SWAYSOCK XDG_SESSION_TYPE=x11 \
        "${receiver_binary:-$bench_build/src/shell/lecternix-receiver}" --headless --keyboard xtest \
        --port "$(bench_free_port)" "$@"
    receiver_pid=$bench_pid
    link=$(bench_wait_line "$bench_tmp/$name.out" '^LAN pairing link: ')
    receiver_port=$(sed -E 's|.*:([0-9]+)/\?k=.*|\1|' <<<"$link")
    receiver_token=$(sed -E 's|.*/\?k=||' <<<"$link")
}

# Starts the floor server on a free port; sets floor_pid and floor_port. With "flush" it is the
# floor that answers before the X server has taken the press (floor_server.c), under the name
# floor-flush.
bench_start_floor() {
    local name=floor
    [ "${1:-sync}" = flush ] && name=floor-flush
    bench_spawn "$name" "$bench_build/bench/lan/floor_server" 0 "${1:-sync}"
    floor_pid=$bench_pid
    floor_port=$(bench_wait_line "$bench_tmp/$name.out" '^ready ' | cut -d' ' -f2)
}

# bench_start_nginx WORKERS: nginx from bench/lan/nginx.conf.in on a free port with WORKERS
# worker processes ("auto": one per core); sets nginx_port.
bench_start_nginx() {
    local dir="$bench_tmp/nginx-$1"
    mkdir -p "$dir"
    nginx_port=$(bench_free_port)
    sed -e "s|@WORKERS@|$1|" -e "s|@PORT@|$nginx_port|" -e "s|@DIR@|$dir|g" \
        "$bench_root/bench/lan/nginx.conf.in" >"$dir/nginx.conf"
    bench_spawn "nginx-$1" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
    local tries
    for tries in $(seq 200); do
        bench_answers "$nginx_port" GET /api/lan-info "$bench_lan_info" && return 0
        sleep 0.02
    done
    echo "nginx with $1 workers did not come up: $(cat "$dir/error.log" 2>/dev/null)" >&2
    return 1
}

# The bodies of the receiver's status and command answers, as the receiver and nginx send them.
bench_lan_info='{"ok":true,"platform":"linux","version":"1.0.0","trusted":true,"keys":"arrows"}'
bench_cmd_echo='{"ok":true,"cmd":"next","pressed":true,"window":"lecternix key probe"}'

# bench_answers PORT METHOD TARGET BODY: true when one request gets "200 OK" with BODY.
bench_answers() {
    "$bench_build/bench/lan/cycle_client" "$1" "$2" "$3" "200 OK" "$4" 1 1 1 >/dev/null 2>&1
}

# Lines of the probe's output that report a press of Right so far.
bench_presses() {
    grep -c '^press Right ' "$bench_tmp/probe.out" || true
}
