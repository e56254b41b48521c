# Local servers for the tests, the benchmarks and the demo: each runs as a plain process on a
# free loopback port with its data under a directory the caller chooses. Source this file; every
# start_* function exports the TARVEN_TEST_* variables that the tests read.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # wait_for SECONDS COMMAND...: retries COMMAND until it succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.2
  done
}

# run_redis_server DIR PORT [ARG...]: a daemonized redis-server on PORT with its data, redis.pid
# and redis.log in DIR and append-only persistence, once it answers. The ARGs come last, so they
# may also override those settings (--appendonly no).
run_redis_server() {
  local dir=$1 port=$2; shift 2
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --appendonly yes --save '' \
    --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" "$@" >/dev/null
  wait_for 20 redis-cli -p "$port" ping || { echo "redis $port did not start:" >&2; tail "$dir/redis.log" >&2; return 1; }
}

# start_redis DIR [PORT]: redis-server with append-only persistence in DIR.
start_redis() {
  local dir=$1 port=${2:-$(free_port)}
  run_redis_server "$dir" "$port" || return 1
  export TARVEN_TEST_REDIS_HOST=127.0.0.1 TARVEN_TEST_REDIS_PORT=$port
}

stop_redis() {
  local dir=$1
  if [ -f "$dir/redis.pid" ]; then kill "$(cat "$dir/redis.pid")" 2>/dev/null || true; fi
}

# The PostgreSQL role used by tests and the demo; a password is set so that logins are checked.
PG_TEST_USER=tarven
PG_TEST_PASSWORD=tarven-test-password
PG_TEST_DB=tarven

pg_bin() { echo "/usr/lib/postgresql/15/bin/$1"; }

# Runs a command as the owner of the cluster (PostgreSQL refuses to run as root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# start_postgres DIR [PORT]: a PostgreSQL 15 cluster in DIR with password logins and the
# schema of db/schema.sql loaded into a fresh database.
start_postgres() {
  local dir=$1 port=${2:-$(free_port)} root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    local pwfile="$dir/pwfile"
    echo "$PG_TEST_PASSWORD" > "$pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$pwfile"; fi
    as_pg "$(pg_bin initdb)" -D "$dir/data" -U "$PG_TEST_USER" --pwfile="$pwfile" \
      --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
    rm -f "$pwfile"
  fi
  # In a session of its own, so that a Ctrl-C meant for the worker does not stop the database.
  as_pg setsid -w "$(pg_bin pg_ctl)" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null || { tail "$dir/postgres.log" >&2; return 1; }
  export PGPASSWORD=$PG_TEST_PASSWORD
  if ! psql -h 127.0.0.1 -p "$port" -U "$PG_TEST_USER" -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname='$PG_TEST_DB'" | grep -q 1; then
    psql -h 127.0.0.1 -p "$port" -U "$PG_TEST_USER" -d postgres -qc "CREATE DATABASE $PG_TEST_DB" >/dev/null
    if [ -f "$root/db/schema.sql" ]; then
      psql -h 127.0.0.1 -p "$port" -U "$PG_TEST_USER" -d "$PG_TEST_DB" -q -v ON_ERROR_STOP=1 \
        -f "$root/db/schema.sql" >/dev/null
    fi
  fi
  export TARVEN_TEST_PG_HOST=127.0.0.1 TARVEN_TEST_PG_PORT=$port TARVEN_TEST_PG_USER=$PG_TEST_USER \
    TARVEN_TEST_PG_PASSWORD=$PG_TEST_PASSWORD TARVEN_TEST_PG_DBNAME=$PG_TEST_DB
}

stop_postgres() {
  local dir=$1
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$(pg_bin pg_ctl)" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
}

# The local S3 server lives in its own file.
if [ -f "$(dirname "${BASH_SOURCE[0]}")/s3.sh" ]; then
  # shellcheck source=/dev/null
  source "$(dirname "${BASH_SOURCE[0]}")/s3.sh"
fi

# Redis Cluster and Sentinel sets live in their own file.
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/redis_ha.sh"
