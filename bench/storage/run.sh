#!/usr/bin/env bash
# Builds the storage benchmark in a Release build, starts the local S3 server, runs the
# benchmark (DownloadToTemp of a 200 MiB object beside curl fetching it) and stops the server.
# Extra arguments go to the benchmark program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARVEN_BENCH_BUILD_DIR:-$root/build-storage-rel}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target storage_bench

# shellcheck source=scripts/lib/servers.sh
source "$root/scripts/lib/servers.sh"
work=$(mktemp -d /tmp/tarven-storage-bench.XXXXXX)
trap 'stop_s3 "$work/s3"; rm -rf "$work"' EXIT
start_s3 "$work/s3"
TMPDIR=$work "$build/bench/storage/storage_bench" "$@"
