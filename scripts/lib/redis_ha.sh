# Local Redis Cluster and Sentinel sets for the tests: plain processes on free loopback ports with
# their data in a directory the caller chooses (one sub-directory per process, holding its
# redis.pid). Sourced by servers.sh. The failure detection times are short (node-timeout,
# down-after-milliseconds) so that a failover takes a second or two, not the production 15-30 s.

# A free loopback port for a cluster node: at most 55535, with the port 10000 above it (the
# cluster bus) free too.
free_cluster_port() {
  python3 -c '
import random, socket
while True:
    port = random.randint(20000, 55535)
    try:
        for p in (port, port + 10000):
            s = socket.socket(); s.bind(("127.0.0.1", p)); s.close()
        print(port); break
    except OSError:
        pass'
}

# start_cluster_node DIR PORT NODE_TIMEOUT_MS: one cluster-enabled redis-server in DIR/node-PORT;
# also restarts a node that was stopped (its nodes.conf keeps its identity). It keeps an append-only
# file unless REDIS_HA_APPENDONLY=no (benchmarks set it to compare with a Redis without one).
start_cluster_node() {
  local dir=$1/node-$2 port=$2 timeout=$3
  run_redis_server "$dir" "$port" --appendonly "${REDIS_HA_APPENDONLY:-yes}" \
    --cluster-enabled yes --cluster-config-file "$dir/nodes.conf" \
    --cluster-node-timeout "$timeout" --cluster-replica-validity-factor 0 \
    --cluster-allow-replica-migration no
}

cluster_ready() {  # every node says the cluster is ok and every master has a linked replica
  local port
  for port in "$@"; do
    redis-cli -p "$port" cluster info | grep -q 'cluster_state:ok' || return 1
    [ "$(redis-cli -p "$port" cluster slots | grep -c .)" -gt 0 ] || return 1
    if redis-cli -p "$port" role | head -1 | grep -q slave; then
      redis-cli -p "$port" info replication | grep -q 'master_link_status:up' || return 1
    fi
  done
  [ "$(redis-cli -p "$1" cluster nodes | grep -c slave)" -eq $(($# / 2)) ]
}

# start_redis_cluster DIR [NODE_TIMEOUT_MS]: three masters with one replica each. Writes the
# nodes' "host:port" to DIR/nodes and exports TARVEN_TEST_CLUSTER_NODES (comma-separated).
start_redis_cluster() {
  local dir=$1 timeout=${2:-1000} ports=() addresses=() port i
  mkdir -p "$dir"
  for i in 1 2 3 4 5 6; do
    port=$(free_cluster_port)
    start_cluster_node "$dir" "$port" "$timeout" || return 1
    ports+=("$port"); addresses+=("127.0.0.1:$port")
  done
  redis-cli --cluster create "${addresses[@]}" --cluster-replicas 1 --cluster-yes \
    >"$dir/create.log" 2>&1 || { cat "$dir/create.log" >&2; return 1; }
  wait_for 30 cluster_ready "${ports[@]}" || { echo "the cluster did not settle" >&2; return 1; }
  printf '%s\n' "${addresses[@]}" >"$dir/nodes"
  TARVEN_TEST_CLUSTER_NODES=$(IFS=,; echo "${addresses[*]}")
  export TARVEN_TEST_CLUSTER_NODES
}

# stop_pids DIR: kills every process whose pid file lies in a sub-directory of DIR.
stop_pids() {
  local pidfile
  for pidfile in "$1"/*/redis.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
}

stop_redis_cluster() { stop_pids "$1"; }

# start_sentinel DIR PORT MASTER_NAME MASTER_PORT: one redis-sentinel in DIR/sentinel-PORT.
start_sentinel() {
  local dir=$1/sentinel-$2 port=$2 name=$3 master=$4
  mkdir -p "$dir"
  cat >"$dir/sentinel.conf" <<CONF
port $port
bind 127.0.0.1
dir $dir
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
sentinel monitor $name 127.0.0.1 $master 2
sentinel down-after-milliseconds $name 1000
sentinel failover-timeout $name 4000
sentinel parallel-syncs $name 1
CONF
  redis-sentinel "$dir/sentinel.conf" >/dev/null
  wait_for 20 redis-cli -p "$port" ping || { echo "sentinel $port did not start:" >&2; tail "$dir/redis.log" >&2; return 1; }
}

sentinels_ready() {  # every sentinel knows the replica and the two other sentinels
  local name=$1 port; shift
  for port in "$@"; do
    redis-cli -p "$port" sentinel master "$name" | grep -A1 -x 'num-slaves' | tail -1 | grep -qx 1 || return 1
    redis-cli -p "$port" sentinel master "$name" | grep -A1 -x 'num-other-sentinels' | tail -1 | grep -qx 2 || return 1
  done
}

# start_data_node DIR PORT [MASTER_PORT]: a plain redis-server in DIR/node-PORT, a replica of
# MASTER_PORT when given; also restarts one that was stopped, as it was first configured.
start_data_node() {
  local dir=$1/node-$2 port=$2 master=${3:-}
  local replica_args=()
  if [ -n "$master" ]; then replica_args=(--replicaof 127.0.0.1 "$master"); fi
  run_redis_server "$dir" "$port" "${replica_args[@]}"
}

# start_redis_sentinels DIR [MASTER_NAME]: a master, its replica and three sentinels (quorum 2).
# Writes DIR/master, DIR/replica ("host:port") and DIR/sentinels, and exports
# TARVEN_TEST_SENTINELS (comma-separated) and TARVEN_TEST_SENTINEL_MASTER.
start_redis_sentinels() {
  local dir=$1 name=${2:-tarven-test} master replica sentinels=() port i
  mkdir -p "$dir"
  master=$(free_port); replica=$(free_port)
  start_data_node "$dir" "$master" || return 1
  start_data_node "$dir" "$replica" "$master" || return 1
  wait_for 20 sh -c "redis-cli -p $replica info replication | grep -q master_link_status:up" \
    || { echo "the replica did not link" >&2; return 1; }
  for i in 1 2 3; do
    port=$(free_port)
    start_sentinel "$dir" "$port" "$name" "$master" || return 1
    sentinels+=("127.0.0.1:$port")
  done
  wait_for 30 sentinels_ready "$name" "${sentinels[@]##*:}" || { echo "the sentinels did not settle" >&2; return 1; }
  echo "127.0.0.1:$master" >"$dir/master"
  echo "127.0.0.1:$replica" >"$dir/replica"
  printf '%s\n' "${sentinels[@]}" >"$dir/sentinels"
  TARVEN_TEST_SENTINELS=$(IFS=,; echo "${sentinels[*]}")
  export TARVEN_TEST_SENTINELS TARVEN_TEST_SENTINEL_MASTER=$name
}

stop_redis_sentinels() { stop_pids "$1"; }
