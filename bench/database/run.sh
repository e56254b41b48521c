#!/usr/bin/env bash
# Builds the data-layer benchmark in a Release tree, starts a throwaway PostgreSQL, runs the
# benchmark and stops the server again. Extra arguments go to the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARVEN_BENCH_BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEN_BUILD_BENCH=ON \
  -DTARVEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target database_bench
source "$root/scripts/lib/servers.sh"
work=$(mktemp -d /tmp/tarven-bench.XXXXXX)
chmod 755 "$work"
trap 'stop_postgres "$work/pg"; rm -rf "$work"' EXIT
start_postgres "$work/pg"
"$build/bench/database/database_bench" "$@"
