# A private Redis Cluster on loopback for the relay's benchmarks (sourced after bench_lib.sh, not
# run). Every redis-server goes through bench_spawn, so bench_stop_all ends exactly those.

# cluster_ports COUNT: COUNT free TCP ports on 127.0.0.1, one a line, each with its cluster bus
# port (port + 10000) free too, all below the kernel's ephemeral range.
cluster_ports() {
    python3 - "$1" <<'PY'
import random, socket, sys
count = int(sys.argv[1])
def free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False
for _ in range(200):
    base = random.randrange(20000, 22000 - count)
    ports = list(range(base, base + count))
    if all(free(p) and free(p + 10000) for p in ports):
        print("\n".join(map(str, ports)))
        sys.exit(0)
sys.exit("no free ports for a cluster")
PY
}

# cluster_node PORT [CPU]: starts one cluster-mode redis-server on PORT in its own folder (no
# persistence, a node timeout of 1 s, the covered slots served while others are not, its
# address announced: a node that has met no other knows none, and names itself with an empty
# one in CLUSTER SHARDS, as a cluster of one shard's only node does), pinned to
# CPU when given, and waits until it answers. Sets bench_pid. Started again on the same PORT it
# keeps its nodes.conf, so a killed node comes back as a node of the same cluster.
cluster_node() {
    local port=$1 cpu=${2:-} dir=$bench_tmp/redis-$1 pin=()
    mkdir -p "$dir"
    [ -z "$cpu" ] || pin=(taskset -c "$cpu")
    bench_spawn "redis-$port" "${pin[@]}" redis-server --port "$port" --bind 127.0.0.1 \
        --dir "$dir" --cluster-enabled yes --cluster-config-file nodes.conf \
        --cluster-announce-ip 127.0.0.1 \
        --cluster-node-timeout 1000 --cluster-require-full-coverage no \
        --repl-diskless-sync-delay 0 --save "" --appendonly no --logfile "$dir/log"
    local _
    for _ in $(seq 250); do
        redis-cli -p "$port" ping >/dev/null 2>&1 && return 0
        sleep 0.02
    done
    echo "redis-server on port $port did not start" >&2
    return 1
}

# cluster_start PRIMARIES REPLICAS [CPU...]: PRIMARIES * (1 + REPLICAS) nodes made into one
# cluster (PRIMARIES from 1: redis-cli --cluster create wants three, so the nodes meet, take
# their share of the slots and replicate by hand), the i-th node pinned to the i-th CPU when
# CPUs are given; waits until every node says cluster_state:ok and every replica has
# synchronised. Sets cluster_ports and cluster_pids (arrays, in node order: the primaries, then
# their replicas in turn) and cluster_seeds ("redis://127.0.0.1:P,..." as --store takes it).
cluster_start() {
    local primaries=$1 replicas=$2
    shift 2
    local cpus=("$@") nodes=$((primaries * (1 + replicas))) i
    mapfile -t cluster_ports < <(cluster_ports "$nodes")
    cluster_pids=()
    for ((i = 0; i < nodes; i++)); do
        cluster_node "${cluster_ports[i]}" "${cpus[i]:-}" || return 1
        cluster_pids+=("$bench_pid")
    done
    for ((i = 1; i < nodes; i++)); do
        redis-cli -p "${cluster_ports[0]}" cluster meet 127.0.0.1 "${cluster_ports[i]}" >/dev/null
    done
    for ((i = 0; i < primaries; i++)); do
        redis-cli -p "${cluster_ports[i]}" cluster addslotsrange $((16384 * i / primaries)) \
            $((16384 * (i + 1) / primaries - 1)) >/dev/null
    done
    local deadline=$((SECONDS + 20)) known
    for ((i = primaries; i < nodes; i++)); do
        local primary=${cluster_ports[(i - primaries) % primaries]} id
        id=$(redis-cli -p "$primary" cluster myid)
        # The replica must know its primary before it can follow it.
        until redis-cli -p "${cluster_ports[i]}" cluster replicate "$id" 2>/dev/null | grep -q OK; do
            [ "$SECONDS" -le "$deadline" ] || { echo "node ${cluster_ports[i]} cannot replicate" >&2; return 1; }
            sleep 0.05
        done
    done
    until known=$(redis-cli -p "${cluster_ports[0]}" cluster info | tr -d '\r' |
        sed -n 's/^cluster_known_nodes://p') && [ "$known" = "$nodes" ]; do
        [ "$SECONDS" -le "$deadline" ] || { echo "the nodes did not all meet" >&2; return 1; }
        sleep 0.05
    done
    local addresses=()
    for i in "${cluster_ports[@]}"; do addresses+=("127.0.0.1:$i"); done
    cluster_seeds="redis://$(IFS=,; echo "${addresses[*]}")"
    cluster_wait_ok 20 && cluster_wait_synced "$((primaries * replicas))" 20
}

# cluster_live_ports: the ports of the nodes still running, one a line.
cluster_live_ports() {
    local i
    for i in "${!cluster_ports[@]}"; do
        kill -0 "${cluster_pids[i]}" 2>/dev/null && echo "${cluster_ports[i]}"
    done
}

# cluster_wait_ok SECONDS: true once every live node says cluster_state:ok.
cluster_wait_ok() {
    local deadline=$((SECONDS + $1)) port all
    while [ "$SECONDS" -le "$deadline" ]; do
        all=1
        for port in $(cluster_live_ports); do
            redis-cli -p "$port" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || all=0
        done
        [ "$all" = 1 ] && return 0
        sleep 0.05
    done
    echo "the cluster did not become ok within $1 s" >&2
    return 1
}

# cluster_wait_synced REPLICAS SECONDS: true once REPLICAS live nodes are replicas whose link to
# their primary is up (a replica takes over only once it has synchronised).
cluster_wait_synced() {
    local deadline=$((SECONDS + $2)) port synced
    while [ "$SECONDS" -le "$deadline" ]; do
        synced=0
        for port in $(cluster_live_ports); do
            redis-cli -p "$port" info replication 2>/dev/null | tr -d '\r' |
                grep -q '^master_link_status:up' && synced=$((synced + 1))
        done
        [ "$synced" -ge "$1" ] && return 0
        sleep 0.05
    done
    echo "fewer than $1 replicas synchronised within $2 s" >&2
    return 1
}

# cluster_primary_of KEY: the port of the primary serving KEY's slot, as a live node tells it.
cluster_primary_of() {
    local port slot
    for port in $(cluster_live_ports); do
        slot=$(redis-cli -p "$port" cluster keyslot "$1" 2>/dev/null) || continue
        redis-cli -p "$port" cluster slots 2>/dev/null | python3 -c '
import sys
slot = int(sys.argv[1])
lines = [l.strip() for l in sys.stdin]
# redis-cli prints each range as: start, end, then per node: ip, port, id (and hostname maps).
i = 0
while i + 4 < len(lines):
    if lines[i].isdigit() and lines[i + 1].isdigit() and lines[i + 3].isdigit():
        start, end = int(lines[i]), int(lines[i + 1])
        if start <= slot <= end:
            print(lines[i + 3])
            sys.exit(0)
    i += 1
sys.exit(1)' "$slot" && return 0
    done
    return 1
}

# cluster_is_primary PORT: true when the node on PORT answers as a primary.
cluster_is_primary() {
    redis-cli -p "$1" role 2>/dev/null | head -n1 | grep -qx master
}
