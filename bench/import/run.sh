#!/usr/bin/env bash
# End-to-end import figures, each beside its reference measured in the same run, on throwaway
# servers of its own:
#   1. card files of 200,000 and 1,000,000 new cards imported by the card import handler, each
#      beside PostgreSQL COPY of the same rows into the same (emptied) table, with the peak
#      resident memory of the import beside its limit of four times the file's size plus 50 MiB;
#      then the 1,000,000 cards again into a table that holds every second one of them already,
#      the file's rows per second beside that COPY;
#   2. a device file (100,000 devices with two cards each by default) imported by the device
#      import handler, beside the same per-device transactions (BEGIN, device INSERT, binding
#      INSERT, COMMIT) sent by pgbench over one connection, without the worker, 64 in flight
#      (the limit; it and the import run in turn, DEVICE_ROUNDS times, and the medians are
#      compared) and once one at a time;
#   3. the peak resident memory of whole imports of the file shapes that cost the most memory
#      (one huge line, every row rejected), cards and devices, each beside its limit of four
#      times the file's size plus 50 MiB.
# CARDS (a list of sizes), HALF_EXISTING (a size; empty leaves that run out) and DEVICES change
# the sizes; SHAPES=0 leaves part 3 out. With BASELINE set to an import_bench built from another
# commit, the card import of the largest of CARDS is also run ROUNDS times (3 by default) with
# each of the two binaries in turn, on the same servers and file, and the two medians are printed
# with their ratio: what a change costs, measured in one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TARVEN_BENCH_BUILD_DIR:-$root/build-import-rel}
card_sizes=${CARDS-200000 1000000}
half_existing=${HALF_EXISTING-1000000}
devices=${DEVICES:-100000}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEN_BUILD_BENCH=ON \
  -DTARVEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target import_bench >/dev/null

# shellcheck source=scripts/lib/servers.sh
source "$root/scripts/lib/servers.sh"
work=$(mktemp -d /tmp/tarven-import-bench.XXXXXX)
chmod 755 "$work"
trap 'stop_s3 "$work/s3"; stop_postgres "$work/pg"; rm -rf "$work"' EXIT
start_postgres "$work/pg"
start_s3 "$work/s3" >/dev/null
export TMPDIR=$work
sql() {
  psql -h 127.0.0.1 -p "$TARVEN_TEST_PG_PORT" -U "$TARVEN_TEST_PG_USER" -d "$TARVEN_TEST_PG_DBNAME" \
    -qtAX -v ON_ERROR_STOP=1 "$@"
}
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }

# median FILE: the median of the numbers of FILE, one a line.
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }
# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# input_rate OUTPUT: the rows of the file (success + skip + fail) per second of an import_bench run.
input_rate() {
  echo "$1" | awk '/status\/success\/skip\/fail/ { n = $(NF - 2) + $(NF - 1) + $NF }
    / in [0-9.]* s = / { for (i = 1; i <= NF; i++) if ($i == "in") s = $(i + 1) }
    END { printf "%.0f", n / s }'
}
# card_files N: cards-N.csv (the import's file) and cards-N-copy.csv (the same rows with every
# value the import writes for them, for COPY).
card_files() {
  awk -v n="$1" 'BEGIN { print "iccid,msisdn"; for (i = 1; i <= n; i++) printf "8986%016d,138%08d\n", i, i }' \
    >"$work/cards-$1.csv"
  awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
    printf "2026-01-01 00:00:00+08,2026-01-01 00:00:00+08,1,1,8986%016d,\"\",normal,31,138%08d,BENCH,1,0,0,0,true\n", i, i }' \
    >"$work/cards-$1-copy.csv"
}
copy_cards() {  # copy_cards FILE
  sql -c "\\copy tb_iot_card (created_at, updated_at, creator, updater, iccid, card_type, card_category, carrier_id, msisdn, batch_no, status, activation_status, real_name_status, network_status, enable_polling) FROM '$1' CSV"
}
fresh_cards() { sql -c "TRUNCATE tb_iot_card"; }
# copy_rate N: rows/s of COPY of cards-N-copy.csv into an empty tb_iot_card, emptied again after.
copy_rate() {
  local t0 t1
  fresh_cards >/dev/null
  t0=$(now)
  copy_cards "$work/cards-$1-copy.csv" >/dev/null
  t1=$(now)
  fresh_cards >/dev/null
  rate "$1" "$t0" "$t1"
}

for n in $card_sizes; do
  echo "== card import: $n new cards"
  card_files "$n"
  copy_rate=$(copy_rate "$n")
  out=$("$build/bench/import/import_bench" cards "$work/cards-$n.csv")
  echo "$out"
  import_rate=$(echo "$out" | sed -n 's/.* = \([0-9]*\) cards\/s/\1/p')
  echo "card import, $n new cards: $import_rate cards/s beside COPY $copy_rate rows/s" \
    "(ratio $(ratio "$import_rate" "$copy_rate"), aim at least 0.60)"
done

if [ -n "$half_existing" ]; then
  n=$half_existing
  echo "== card import: $n cards, every second one already there"
  [ -f "$work/cards-$n.csv" ] || card_files "$n"
  copy_rate=$(copy_rate "$n")
  awk 'NR % 2 == 0' "$work/cards-$n-copy.csv" >"$work/cards-$n-half.csv"
  copy_cards "$work/cards-$n-half.csv"
  out=$("$build/bench/import/import_bench" cards "$work/cards-$n.csv")
  echo "$out"
  import_rate=$(input_rate "$out")
  echo "card import, $n cards of which half exist: $import_rate input rows/s beside COPY" \
    "$copy_rate rows/s (ratio $(ratio "$import_rate" "$copy_rate"), aim at least 0.80)"
fi

if [ -n "${BASELINE:-}" ]; then
  rounds=${ROUNDS:-3}
  baseline_cards=${card_sizes##* }
  echo "== card import beside the baseline $BASELINE, $rounds rounds each, in turn"
  card_run() {  # card_run BINARY: "<cards/s> <peak MiB>"
    fresh_cards
    "$1" cards "$work/cards-$baseline_cards.csv" |
      sed -n -e 's/.* = \([0-9]*\) cards\/s/\1/p' -e 's/.*peak RSS \([0-9.]*\) MiB.*/\1/p' | paste -sd' '
  }
  for r in $(seq "$rounds"); do
    # The order changes every round, so that a drift of the machine's speed favours neither.
    order="this baseline"
    [ $((r % 2)) -eq 0 ] && order="baseline this"
    for which in $order; do
      bin=$build/bench/import/import_bench
      [ "$which" = baseline ] && bin=$BASELINE
      read -r rate peak <<<"$(card_run "$bin")"
      echo "round $r, $which: $rate cards/s, peak $peak MiB"
      echo "$rate" >>"$work/rates-$which"
    done
  done
  this=$(median "$work/rates-this")
  base=$(median "$work/rates-baseline")
  echo "card import beside the baseline: median $this cards/s beside $base cards/s" \
    "(ratio $(awk -v a="$this" -v b="$base" 'BEGIN { printf "%.3f", a / b }'))"
fi

echo "== device import: $devices devices with two cards each"
sql -c "TRUNCATE tb_iot_card"
awk -v n=$((devices * 2)) 'BEGIN { for (i = 1; i <= n; i++)
  printf "2026-01-01 00:00:00+08,2026-01-01 00:00:00+08,1,1,8987%016d,\"\",normal,31,1\n", i }' \
  >"$work/device-cards.csv"
sql -c "\\copy tb_iot_card (created_at, updated_at, creator, updater, iccid, card_type, card_category, carrier_id, status) FROM '$work/device-cards.csv' CSV"
sql -c "ANALYZE tb_iot_card"
awk -v n="$devices" 'BEGIN { print "device_no,device_name,iccid_1,iccid_2";
  for (i = 1; i <= n; i++) printf "DEV%08d,device %d,8987%016d,8987%016d\n", i, i, 2 * i - 1, 2 * i }' \
  >"$work/devices.csv"
first_card=$(sql -c "SELECT min(id) FROM tb_iot_card")
# One device's transaction, as the import writes it: the device, then its two bindings.
device_tx() {
  cat <<SQL
\\set c1 random($first_card, $first_card + $devices - 1)
\\set c2 :c1 + $devices
BEGIN;
INSERT INTO tb_device (created_at, updated_at, deleted_at, creator, updater, device_no, device_name, device_model, device_type, max_sim_slots, manufacturer, batch_no, shop_id, status, activated_at, device_username, device_password_encrypted, device_api_endpoint) VALUES (now(), now(), NULL, 1, 1, 'PGB' || nextval('bench_device_no'), 'device', '', '', 4, '', 'BENCH', NULL, 1, NULL, '', '', '') RETURNING id;
INSERT INTO tb_device_sim_binding (created_at, updated_at, deleted_at, creator, updater, device_id, iot_card_id, slot_position, bind_status, bind_time, unbind_time) VALUES (now(), now(), NULL, 0, 0, currval('tb_device_id_seq'), :c1, 1, 1, now(), NULL), (now(), now(), NULL, 0, 0, currval('tb_device_id_seq'), :c2, 2, 1, now(), NULL) RETURNING id;
COMMIT;
SQL
}
# pipelined IN_FLIGHT: devices/s of these transactions, IN_FLIGHT of them sent in one pipeline
# over one connection by pgbench (the statements of a transaction always go out together).
pipelined() {
  { echo '\startpipeline'; for _ in $(seq "$1"); do device_tx; done; echo '\endpipeline'; } \
    >"$work/device-$1.pgbench"
  sql -c "TRUNCATE tb_device, tb_device_sim_binding"
  PGPASSWORD=$TARVEN_TEST_PG_PASSWORD "$(pg_bin pgbench)" -n -h 127.0.0.1 -p "$TARVEN_TEST_PG_PORT" \
    -U "$TARVEN_TEST_PG_USER" -M prepared -c 1 -t $((devices / $1)) -f "$work/device-$1.pgbench" \
    "$TARVEN_TEST_PG_DBNAME" | sed -n 's/^tps = \([0-9.]*\).*/\1/p' |
    awk -v k="$1" '{ printf "%.0f", $1 * k }'
}
sql -c "CREATE SEQUENCE IF NOT EXISTS bench_device_no"
one_rate=$(pipelined 1)
echo "device transactions without the worker, one at a time: $one_rate devices/s"
# The limit and the import in turn, DEVICE_ROUNDS times (3 by default): the machine's speed drifts
# between two runs a few seconds apart, so each figure is the median of its rounds.
for r in $(seq "${DEVICE_ROUNDS:-3}"); do
  limit=$(pipelined 64)
  sql -c "TRUNCATE tb_device, tb_device_sim_binding"
  out=$("$build/bench/import/import_bench" devices "$work/devices.csv")
  [ "$r" -eq 1 ] && echo "$out"
  rate=$(echo "$out" | sed -n 's/.* = \([0-9]*\) devices\/s/\1/p')
  echo "round $r: device import $rate devices/s, 64 pipelined device transactions $limit devices/s"
  echo "$rate" >>"$work/device-rates"
  echo "$limit" >>"$work/device-limits"
done
import_rate=$(median "$work/device-rates")
pipelined_rate=$(median "$work/device-limits")
echo "device import: median $import_rate devices/s beside 64 pipelined device transactions" \
  "median $pipelined_rate devices/s (ratio $(ratio "$import_rate" "$pipelined_rate"), aim at least 0.80)"

if [ "${SHAPES:-1}" != 0 ]; then
  echo "== peak memory of whole imports, by file shape"
  huge_line() {  # huge_line HEADER FIRST_FIELDS: one record of about 100 MB after the header
    { printf '%s\n%s' "$1" "$2"; head -c 100000000 /dev/zero | tr '\0' 7; echo; }
  }
  huge_line "iccid,msisdn" "89860000000000000001," >"$work/shape-cards-one-line.csv"
  awk 'BEGIN { print "iccid,msisdn"; for (i = 1; i <= 2000000; i++) printf "8986%016d\n", i }' \
    >"$work/shape-cards-all-rejected.csv"
  huge_line "device_no,device_name" "DEV-1," >"$work/shape-devices-one-line.csv"
  awk 'BEGIN { print "device_no,device_name"; for (i = 1; i <= 2000000; i++) printf ",device %012d\n", i }' \
    >"$work/shape-devices-all-rejected.csv"
  for shape in cards-one-line cards-all-rejected devices-one-line devices-all-rejected; do
    sql -c "TRUNCATE tb_iot_card, tb_device, tb_device_sim_binding"
    "$build/bench/import/import_bench" "${shape%%-*}" "$work/shape-$shape.csv" |
      sed -n "s/^\(cards\|devices\) import: \(job status.*\|peak RSS.*\)/$shape: \2/p"
  done
fi
