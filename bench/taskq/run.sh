#!/usr/bin/env bash
# Task-queue benchmarks, each figure beside its limit measured in the same run:
#  1. the worker binary against the peer queue (../shared/peers), alternating, on the peer
#     harness's method (bench/taskq/worker_bench.py): drain rate through a real task path, idle
#     enqueue-to-start latency, worker and Redis CPU per task; then four worker processes against
#     one; the peer runs only when Node.js and python3-redis are there;
#  2. the engine alone (bench/taskq/taskq_bench), on the Redis above and on a local cluster of
#     three masters with a replica each (scripts/lib/redis_ha.sh), and redis-benchmark on the
#     same script shape.
# Usage: bench/taskq/run.sh [build dir]   (a Release build with -DTARVEN_BUILD_BENCH=ON)
#   env ROUNDS (3 alternating rounds), N (20000 tasks), PEERS_DIR (default: shared/peers beside
#   the repository)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
rounds=${ROUNDS:-3}
n=${N:-20000}
# shared/ lies beside a clone (CI) or two levels up from a work tree under wt/.
peers_src=${PEERS_DIR:-}
for d in "$root/../shared/peers" "$root/../../shared/peers"; do
  if [ -z "$peers_src" ] && [ -d "$d" ]; then peers_src=$(cd "$d" && pwd); fi
done
source "$root/scripts/lib/servers.sh"
work=$(mktemp -d /tmp/taskq-bench.XXXXXX)
chmod 755 "$work"  # the database server runs as its own user
redis_pid=
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; fi
  stop_redis_cluster "$work/cluster"
  stop_postgres "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
py=/usr/bin/python3
figures=$work/figures.tsv
: >"$figures"

start_postgres "$work/pg" >/dev/null
# A Redis without persistence, as the peer harness runs its own.
port=$(free_port)
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --daemonize no --logfile "$work/redis.log" &
redis_pid=$!
wait_for 20 redis-cli -p "$port" ping
cli() { redis-cli -p "$port" "$@"; }

ours() {  # ours PATH [extra args]: one run of worker_bench.py on this Redis
  local path=$1; shift
  "$py" "$root/bench/taskq/worker_bench.py" --worker "$build/src/worker/tarven-worker" \
    --redis-port "$port" --redis-pid "$redis_pid" --runs 1 --n "$n" --path "$path" "$@" \
    | tee -a "$figures"
}

peer=
if command -v node >/dev/null && "$py" -c 'import redis' 2>/dev/null && [ -d "$peers_src" ]; then
  peer=$work/peers
  cp -r "$peers_src" "$peer"
  (cd "$peer/queues/bullmq" && npm ci --no-audit --no-fund >/dev/null 2>&1) || peer=
fi
[ -n "$peer" ] || echo "(the peer queue is not run: it needs node, npm, python3-redis and shared/peers)"

echo "== worker binary vs peer, $rounds alternating rounds, $n tasks, concurrency 10 =="
for i in $(seq 1 "$rounds"); do
  ours email
  if [ -n "$peer" ]; then
    RUNS=1 N=$n RESULTS_DIR=$work/peer-$i "$peer/queues/run_queues.sh" bullmq >/dev/null 2>&1
    grep -v '^#' "$work/peer-$i/queue_bullmq.tsv" | tee -a "$figures"
  fi
  ours unrouted --lat-n 0
done
echo "== four worker processes against one (email path, $((4 * n)) tasks) =="
for i in $(seq 1 "$rounds"); do
  ours email --lat-n 0 --n $((4 * n)) --processes 1 --label scale.x1
  ours email --lat-n 0 --n $((4 * n)) --processes 4 --label scale.x4
done
"$py" "$root/bench/taskq/side_by_side.py" "$figures"

echo
echo "== taskq_bench: the engine alone (concurrency 10), on one Redis and on a cluster =="
# Without persistence, as the Redis above: the two differ only in the topology (and the replicas).
REDIS_HA_APPENDONLY=no start_redis_cluster "$work/cluster" >/dev/null
TARVEN_BENCH_REDIS=127.0.0.1:$port TARVEN_BENCH_CLUSTER=$TARVEN_TEST_CLUSTER_NODES \
  "$build/bench/taskq/taskq_bench" --benchmark_counters_tabular=true

echo
echo "== redis-benchmark, the exchange script's shape, 10 clients =="
rb() {  # rb LABEL ARGS...: redis-benchmark with 10 clients, printing only its final figure
  local label=$1; shift
  printf '%-52s ' "$label"
  redis-benchmark -p "$port" -c 10 -q "$@" | tr '\r' '\n' | grep -o '[0-9.]* requests per second.*'
}
rbn=100000
cli FLUSHALL >/dev/null
exchange=$(cli SCRIPT LOAD "$(cat "$root/src/taskq/scripts/exchange.lua")")
# rbn pending tasks in queue "rb" with the hash fields a producer writes.
cli EVAL "for i = 1, tonumber(ARGV[1]) do
  local id = string.format('%012d', i)
  redis.call('HSET', 'tq:{rb}:t:' .. id, 'id', id, 'type', 'noop', 'payload', '{}', 'queue', 'rb',
    'state', 'pending', 'max_retry', 25, 'retried', 0, 'timeout', 60, 'deadline', 0,
    'retention', 0, 'enqueued_at', 0)
  redis.call('LPUSH', 'tq:{rb}:pending', id)
end" 0 "$rbn" >/dev/null
P='tq:{rb}:'
keys=("${P}pending" "${P}paused" "${P}active" "${P}archived" "${P}retry" "${P}completed"
  "${P}notify" "${P}limits")
rb "exchange.lua, takes one task" -n "$rbn" EVALSHA "$exchange" 8 "${keys[@]}" "$P" \
  1700000000000 1700000030000 0 2024-01-01 7776000 0 1 tok 0
# The fenced path of ending an attempt (redis-benchmark cannot pair an id with its token).
rb "exchange.lua, ends one attempt (fenced: after the check)" -n "$rbn" EVALSHA "$exchange" 8 \
  "${keys[@]}" "$P" 1700000000000 1700000030000 0 2024-01-01 7776000 1 x tok done 0 "" 0 0
rb "PING" -n "$rbn" PING
