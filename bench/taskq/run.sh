#!/usr/bin/env bash
# Task-queue benchmarks: starts a private redis-server, runs bench/taskq's program and, in the
# same run, redis-benchmark on the dequeue and finish scripts, so the figures can be compared.
# Usage: bench/taskq/run.sh [build dir]   (a Release build with -DTARVEN_BUILD_BENCH=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
source "$root/scripts/lib/servers.sh"
work=$(mktemp -d /tmp/taskq-bench.XXXXXX)
trap 'stop_redis "$work/redis"; rm -rf "$work"' EXIT
start_redis "$work/redis"
port=$TARVEN_TEST_REDIS_PORT
cli() { redis-cli -p "$port" "$@"; }
# rb LABEL ARGS...: redis-benchmark with 10 clients, printing only its final figure.
rb() {
  local label=$1; shift
  printf '%-44s ' "$label"
  redis-benchmark -p "$port" -c 10 -q "$@" | tr '\r' '\n' | grep -o '[0-9.]* requests per second.*'
}
scripts=$root/src/taskq/scripts

echo "== taskq_bench (concurrency 10) =="
TARVEN_BENCH_REDIS=127.0.0.1:$port "$build/bench/taskq/taskq_bench" --benchmark_counters_tabular=true

echo
echo "== redis-benchmark, same script shapes, 10 clients =="
n=100000
dequeue=$(cli SCRIPT LOAD "$(cat "$scripts/dequeue.lua")")
finish=$(cli SCRIPT LOAD "$(cat "$scripts/finish.lua")")
# n pending tasks in queue "rb" with the hash fields a producer writes.
cli EVAL "for i = 1, tonumber(ARGV[1]) do
  local id = string.format('%012d', i)
  redis.call('HSET', 'tq:{rb}:t:' .. id, 'id', id, 'type', 'noop', 'payload', '{}', 'queue', 'rb',
    'state', 'pending', 'max_retry', 25, 'retried', 0, 'timeout', 60, 'deadline', 0,
    'retention', 0, 'enqueued_at', 0)
  redis.call('LPUSH', 'tq:{rb}:pending', id)
end" 0 "$n" >/dev/null
P='tq:{rb}:'
rb "dequeue.lua (pops a real task)" -n "$n" EVALSHA "$dequeue" 4 "${P}pending" "${P}paused" \
  "${P}active" "${P}archived" "$P" 1700000000000 1700000030000 tok
# The finish script's fenced path (redis-benchmark cannot pair an id with its lease token).
rb "finish.lua (fenced: returns after the check)" -n "$n" EVALSHA "$finish" 7 "${P}t:x" "${P}active" \
  "${P}pending" "${P}retry" "${P}archived" "${P}completed" "${P}notify" "$P" x tok done \
  1700000000000 0 2024-01-01 7776000 0 ""
rb "PING" -n "$n" PING
