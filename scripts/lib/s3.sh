# shellcheck shell=bash
# The local S3 server for the tests, the benchmarks and the demo: an S3 gateway (the s3api
# layer of the python3-swift package, with tempauth) on loopback, which checks Signature
# Version 4 in headers and presigned URLs and implements multipart uploads as S3 does.
# Source this file (scripts/lib/servers.sh does), then:
#
#   start_s3 DIR   starts the server with its data, configuration and logs under DIR, creates
#                  the bucket and exports TARVEN_TEST_S3_ENDPOINT (host:port, plain http),
#                  TARVEN_TEST_S3_REGION, TARVEN_TEST_S3_ACCESS_KEY, TARVEN_TEST_S3_SECRET_KEY
#                  and TARVEN_TEST_S3_BUCKET;
#   stop_s3 DIR    stops it; safe to call twice, or when start_s3 failed or never ran.
#
# Five consecutive ports are used: PORT (the S3 API), PORT+1..PORT+3 (the account, container
# and object servers) and PORT+4 (the memcache address of the configuration: nothing listens
# there and nothing else may, or every request slows down). Virtual-host requests address
# BUCKET.localhost:PORT. The access key contains a colon ("test:tester"). S3_TEST_TIMEOUT sets
# how many seconds start_s3 waits for the server to be ready (default 120).

S3_TEST_ACCESS_KEY=test:tester
S3_TEST_SECRET_KEY=testing
S3_TEST_REGION=us-east-1
S3_TEST_BUCKET=tarven-test
S3_TEST_PYTHON=/usr/bin/python3  # Debian's interpreter: the one that has the swift package
S3_TEST_HELPERS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../s3-server" && pwd)

# _s3_write_config DIR PORT: the configuration and rings under DIR/etc (rewritten on every
# start; the objects under DIR/srv are kept).
_s3_write_config() {
  local d=$1 port=$2 user
  user=$(id -un)
  cat >"$d/etc/swift.conf" <<CONF
[swift-hash]
swift_hash_path_suffix = tarven-s3-suffix
swift_hash_path_prefix = tarven-s3-prefix

[storage-policy:0]
name = Policy-0
default = yes
CONF
  local svc offset=1
  for svc in account container object; do
    cat >"$d/etc/$svc-server.conf" <<CONF
[DEFAULT]
swift_dir = $d/etc
devices = $d/srv
mount_check = false
bind_ip = 127.0.0.1
bind_port = $((port + offset))
workers = 0
user = $user
log_name = $svc
log_level = WARNING
disable_fallocate = true
recon_cache_path = $d/run

[pipeline:main]
pipeline = $svc-server

[app:$svc-server]
use = egg:swift#$svc
CONF
    offset=$((offset + 1))
  done
  local account=${S3_TEST_ACCESS_KEY%%:*} tester=${S3_TEST_ACCESS_KEY##*:}
  cat >"$d/etc/proxy-server.conf" <<CONF
[DEFAULT]
swift_dir = $d/etc
bind_ip = 127.0.0.1
bind_port = $port
workers = 0
user = $user
log_name = proxy
log_level = INFO

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

# tempauth wants a memcache client; nothing listens on this port (see the file comment).
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$((port + 4))
set log_level = CRITICAL

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:s3api]
use = egg:swift#s3api
location = $S3_TEST_REGION
storage_domain = localhost
max_upload_part_num = 10000
min_segment_size = 5242880

[filter:tempauth]
use = egg:swift#tempauth
user_${account}_${tester} = $S3_TEST_SECRET_KEY .admin

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo
max_manifest_segments = 10000

[filter:dlo]
use = egg:swift#dlo
CONF
  "$S3_TEST_PYTHON" "$S3_TEST_HELPERS/make_rings.py" "$d/etc" \
    $((port + 1)) $((port + 2)) $((port + 3))
}

# _s3_supervise DIR: runs the four servers; when one of them exits, stops the others. SIGTERM
# stops all four. Runs in the background with its output in DIR/log/supervisor.log.
_s3_supervise() {
  local d=$1 svc
  set +e
  local pids=()
  for svc in account container object proxy; do
    "$S3_TEST_PYTHON" "$S3_TEST_HELPERS/run_server.py" "$d/etc/$svc-server.conf" "$svc-server" \
      >>"$d/log/$svc.log" 2>&1 </dev/null &
    pids+=($!)
  done
  printf '%s\n' "${pids[@]}" >"$d/run/servers.pids"
  trap 'kill "${pids[@]}" 2>/dev/null; wait; rm -f "$d/run/servers.pids"; exit 0' TERM HUP INT
  wait -n
  echo "$(date -u +%FT%TZ) a server process exited; stopping the others"
  kill "${pids[@]}" 2>/dev/null
  wait
  rm -f "$d/run/servers.pids"
  exit 1
}

_s3_fail() {  # _s3_fail DIR MESSAGE: reports, shows the logs' tails and stops what runs
  local d=$1 f
  echo "start_s3: $2" >&2
  for f in "$d"/log/*.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
  stop_s3 "$d"
}

# _s3_curl PORT PATH ARGS...: curl with Signature Version 4 signing for the test credentials.
# The credentials go in the URL, percent-encoded, because the access key contains a colon.
_s3_curl() {
  local port=$1 path=$2 cred
  shift 2
  cred=$("$S3_TEST_PYTHON" -c \
    'import sys, urllib.parse as u; print(u.quote(sys.argv[1], safe="") + ":" + u.quote(sys.argv[2], safe=""))' \
    "$S3_TEST_ACCESS_KEY" "$S3_TEST_SECRET_KEY")
  curl -s --aws-sigv4 "aws:amz:$S3_TEST_REGION:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "$@" "http://$cred@127.0.0.1:$port$path"
}

# _s3_ready DIR DEADLINE WHAT COMMAND...: retries COMMAND until it succeeds; prints why and
# fails when the supervisor dies or SECONDS reaches DEADLINE first.
_s3_ready() {
  local d=$1 deadline=$2 what=$3
  shift 3
  until "$@" >/dev/null 2>&1; do
    kill -0 "$(cat "$d/s3.pid")" 2>/dev/null || { echo "the server exited during start-up"; return 1; }
    [ $SECONDS -lt "$deadline" ] || { echo "$what: not ready in time"; return 1; }
    sleep 0.2
  done
}

_s3_tcp_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

_s3_bucket_ready() {  # _s3_bucket_ready DIR PORT: creates the bucket (an existing one is kept)
  local d=$1 port=$2 code
  code=$(_s3_curl "$port" "/$S3_TEST_BUCKET" -o "$d/run/create-bucket.xml" -w '%{http_code}' -X PUT || true)
  if [ "$code" != 200 ] && ! { [ "$code" = 409 ] && grep -q BucketAlreadyOwnedByYou "$d/run/create-bucket.xml"; }; then
    return 1
  fi
  [ "$(_s3_curl "$port" "/$S3_TEST_BUCKET" -o /dev/null -w '%{http_code}' -I || true)" = 200 ]
}

start_s3() {
  local dir=$1 d port deadline msg p
  "$S3_TEST_PYTHON" -c 'import swift.common.middleware.s3api, xattr' 2>/dev/null || {
    echo "start_s3: python3-swift is missing (scripts/setup installs it)" >&2
    return 1
  }
  mkdir -p "$dir"
  d=$(cd "$dir" && pwd)
  if [ -f "$d/s3.pid" ] && kill -0 "$(cat "$d/s3.pid")" 2>/dev/null; then
    echo "start_s3: a server already runs for $d" >&2
    return 1
  fi
  mkdir -p "$d/etc" "$d/srv/d1" "$d/run" "$d/log"
  "$S3_TEST_PYTHON" "$S3_TEST_HELPERS/check_xattr.py" "$d/srv/d1" || {
    echo "start_s3: the file system of $d keeps no user extended attributes" >&2
    return 1
  }
  port=$("$S3_TEST_PYTHON" "$S3_TEST_HELPERS/free_ports.py" 5) || return 1
  _s3_write_config "$d" "$port" || return 1

  _s3_supervise "$d" </dev/null >>"$d/log/supervisor.log" 2>&1 &
  echo $! >"$d/s3.pid"

  deadline=$((SECONDS + ${S3_TEST_TIMEOUT:-120}))
  for p in $((port + 1)) $((port + 2)) $((port + 3)); do
    msg=$(_s3_ready "$d" "$deadline" "port $p" _s3_tcp_open "$p") || { _s3_fail "$d" "$msg"; return 1; }
  done
  msg=$(_s3_ready "$d" "$deadline" "healthcheck" curl -sf -o /dev/null \
    "http://127.0.0.1:$port/healthcheck") || { _s3_fail "$d" "$msg"; return 1; }
  msg=$(_s3_ready "$d" "$deadline" "bucket $S3_TEST_BUCKET" _s3_bucket_ready "$d" "$port") || { _s3_fail "$d" "$msg"; return 1; }

  export TARVEN_TEST_S3_ENDPOINT=127.0.0.1:$port TARVEN_TEST_S3_REGION=$S3_TEST_REGION \
    TARVEN_TEST_S3_ACCESS_KEY=$S3_TEST_ACCESS_KEY TARVEN_TEST_S3_SECRET_KEY=$S3_TEST_SECRET_KEY \
    TARVEN_TEST_S3_BUCKET=$S3_TEST_BUCKET
}

stop_s3() {
  local d=$1 sup pids p _ alive
  [ -d "$d" ] || return 0
  if [ -f "$d/s3.pid" ]; then
    sup=$(cat "$d/s3.pid")
    kill -TERM "$sup" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$sup" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$sup" 2>/dev/null || true
  fi
  # Server processes left behind by a supervisor that was killed hard.
  if [ -f "$d/run/servers.pids" ]; then
    pids=$(cat "$d/run/servers.pids")
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 1 25); do
      alive=0
      for p in $pids; do if kill -0 "$p" 2>/dev/null; then alive=1; fi; done
      [ $alive -eq 1 ] || break
      sleep 0.2
    done
    for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  rm -f "$d/s3.pid" "$d/run/servers.pids"
}
