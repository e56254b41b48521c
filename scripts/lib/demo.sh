# The sample work of scripts/run-local: card and device files uploaded to the local S3 server,
# their import jobs created in PostgreSQL and their tasks enqueued with tarven-queue, the way the
# platform's API service does it, plus one task of each request type. Every run uses fresh
# ICCIDs and device numbers, so a second run imports new cards beside those of the first.
# Needs the TARVEN_TEST_* variables of scripts/lib/servers.sh.

_demo_sql() {
  PGPASSWORD=$TARVEN_TEST_PG_PASSWORD psql -h 127.0.0.1 -p "$TARVEN_TEST_PG_PORT" \
    -U "$TARVEN_TEST_PG_USER" -d "$TARVEN_TEST_PG_DBNAME" -qtAX -v ON_ERROR_STOP=1 "$@"
}

# _demo_upload FILE KEY: stores FILE in the bucket under KEY.
_demo_upload() {
  local port=${TARVEN_TEST_S3_ENDPOINT##*:}
  local code
  code=$(_s3_curl "$port" "/$TARVEN_TEST_S3_BUCKET/$2" -T "$1" -o /dev/null -w '%{http_code}')
  [ "$code" = 200 ] || { echo "demo: upload of $2 failed (HTTP $code)" >&2; return 1; }
}

# demo_load BUILD_DIR LOCAL_DIR
demo_load() {
  local build=$1 dir=$2 queue_tool="$1/tools/tarven-queue/tarven-queue"
  local run prefix samples=$2/samples
  run=$(date +%s)
  prefix=$(printf '%08d' $((run % 100000000)))
  mkdir -p "$samples"

  # 1,000 cards of carrier CMCC (20-character ICCIDs), a line with a 19-character ICCID, a line
  # without MSISDN and one ICCID twice: the job ends completed with skipped and failed items.
  local cards=$samples/cards-$run.csv
  {
    echo "ICCID,MSISDN"
    for i in $(seq 1 1000); do printf '8986%s%08d,138%08d\n' "$prefix" "$i" "$i"; done
    printf '8986%s0000001,13900000001\n' "$prefix"
    printf '8986%s%08d\n' "$prefix" 1001
    printf '8986%s%08d,13800000001\n' "$prefix" 1
  } >"$cards"
  # 200 devices, each with two of those cards; device 201 names a card that does not exist.
  local devices=$samples/devices-$run.csv
  {
    echo "device_no,device_name,device_model,device_type,max_sim_slots,manufacturer,iccid_1,iccid_2"
    for i in $(seq 1 200); do
      printf 'DEMO-%s-%04d,Gateway %d,GW-4,router,4,Tarven,8986%s%08d,8986%s%08d\n' \
        "$prefix" "$i" "$i" "$prefix" $((2 * i - 1)) "$prefix" $((2 * i))
    done
    printf 'DEMO-%s-0201,Gateway 201,GW-4,router,4,Tarven,8986%s99999999,\n' "$prefix" "$prefix"
  } >"$devices"

  if [ -z "${TARVEN_TEST_S3_ENDPOINT:-}" ]; then
    echo "demo: no local S3 server; import jobs are not created" >&2
  else
    _demo_upload "$cards" "imports/$run/cards.csv"
    _demo_upload "$devices" "imports/$run/devices.csv"
    local card_job device_job
    card_job=$(_demo_sql -c "INSERT INTO tb_iot_card_import_task
        (created_at, updated_at, creator, updater, task_no, status, carrier_id, carrier_type,
         batch_no, file_name, storage_bucket, storage_key)
      VALUES (now(), now(), 1, 1, 'IMP-DEMO-$run', 1, 1, 'CMCC', 'DEMO-$run', 'cards.csv',
              '$TARVEN_TEST_S3_BUCKET', 'imports/$run/cards.csv') RETURNING id" | head -n1)
    device_job=$(_demo_sql -c "INSERT INTO tb_device_import_task
        (created_at, updated_at, creator, updater, task_no, batch_no, storage_key, file_name, status)
      VALUES (now(), now(), 1, 1, 'DEV-DEMO-$run', 'DEMO-$run', 'imports/$run/devices.csv',
              'devices.csv', 1) RETURNING id" | head -n1)
    echo "$card_job $device_job" >"$dir/demo-jobs"
    "$queue_tool" enqueue iot_card:import "{\"task_id\":$card_job}" --queue critical --timeout 10m
    # The devices need the cards: demo_watch enqueues their import once the card job has ended.
    touch "$dir/demo-devices-waiting"
  fi
  "$queue_tool" enqueue email:send \
    "{\"request_id\":\"demo-mail-$run\",\"to\":\"ops@example.com\",\"subject\":\"Import started\",\"body\":\"Cards and devices of run $run\",\"cc\":[\"a@example.com\"]}" \
    --timeout 1m
  "$queue_tool" enqueue data:sync \
    "{\"request_id\":\"demo-sync-$run\",\"sync_type\":\"flow_usage\",\"start_date\":\"2026-12-01\",\"end_date\":\"2026-12-14\",\"batch_size\":250}" \
    --queue low --timeout 1m
  "$queue_tool" enqueue sim:status:sync \
    "{\"request_id\":\"demo-sim-$run\",\"iccids\":[\"8986${prefix}00000001\",\"8986${prefix}00000002\"],\"force_sync\":true}" \
    --timeout 1m
}

# _demo_enqueue_devices BUILD_DIR LOCAL_DIR: enqueues the device import once the card job of the
# same run has ended (status 3 or 4); does nothing before that, or when it was enqueued already.
_demo_enqueue_devices() {
  local queue_tool="$1/tools/tarven-queue/tarven-queue" dir=$2 ids status
  [ -f "$dir/demo-devices-waiting" ] || return 0
  ids=$(cat "$dir/demo-jobs" 2>/dev/null) || return 0
  set -- $ids
  status=$(_demo_sql -c "SELECT status FROM tb_iot_card_import_task WHERE id = $1") || return 0
  case $status in
    3 | 4)
      "$queue_tool" enqueue device:import "{\"task_id\":$2}" --queue default --timeout 10m \
        >&2 && rm -f "$dir/demo-devices-waiting"
      ;;
  esac
}

_demo_jobs() {
  local ids
  ids=$(cat "$1/demo-jobs" 2>/dev/null) || return 0
  set -- $ids
  _demo_sql -F ' | ' -c "SELECT 'cards  #' || id, 'status ' || status, 'total ' || total_count,
      'ok ' || success_count, 'skipped ' || skip_count, 'failed ' || fail_count,
      coalesce(error_message, '') FROM tb_iot_card_import_task WHERE id = $1
    UNION ALL SELECT 'devices #' || id, 'status ' || status, 'total ' || coalesce(total_count, 0),
      'ok ' || coalesce(success_count, 0), 'skipped ' || coalesce(skip_count, 0),
      'failed ' || coalesce(fail_count, 0), coalesce(error_message, '')
    FROM tb_device_import_task WHERE id = $2"
}

# demo_watch BUILD_DIR LOCAL_DIR: the jobs and the queues every few seconds, and the device
# import as soon as the cards are in (runs until killed).
demo_watch() {
  local queue_tool="$1/tools/tarven-queue/tarven-queue" tick=0
  while true; do
    _demo_enqueue_devices "$1" "$2" 2>/dev/null || true
    if [ $((tick % 5)) -eq 3 ]; then
      {
        echo "---- $(date +%T) import jobs"
        _demo_jobs "$2"
        echo "---- queues"
        "$queue_tool" queues
      } >&2 2>/dev/null || true
    fi
    tick=$((tick + 1))
    sleep 1
  done
}

# demo_report BUILD_DIR LOCAL_DIR: the final state of the jobs, with their skipped and failed rows.
demo_report() {
  local ids dir=$2
  ids=$(cat "$dir/demo-jobs" 2>/dev/null) || return 0
  set -- $ids
  echo "---- import jobs" >&2
  _demo_jobs "$dir" >&2
  echo "---- skipped and failed rows of the card import" >&2
  _demo_sql -c "SELECT 'skipped', e->>'line', e->>'iccid', e->>'reason'
      FROM tb_iot_card_import_task, jsonb_array_elements(skipped_items) e WHERE id = $1
    UNION ALL SELECT 'failed', e->>'line', e->>'iccid', e->>'reason'
      FROM tb_iot_card_import_task, jsonb_array_elements(failed_items) e WHERE id = $1" >&2
}
