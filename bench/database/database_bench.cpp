// The data layer against a real PostgreSQL (the TARVEN_TEST_PG_* variables; run.sh starts one),
// each figure beside its limit measured in the same run:
//   - per batch of 1000 cards, ExistsByICCIDBatch plus CreateBatch of the new ones, into a fresh
//     never-analyzed table and into a large analyzed one, beside COPY of the same rows;
//   - one device with two bindings in its transaction, beside the same statements sent one
//     round trip at a time;
//   - one statement through the handle's pool, beside the same statement on a bare connection,
//     and the pool's look at an idle connection alone;
//   - the statement log's text of a 64 MB card-list update (time and peak memory growth).
// Every case works in a schema of its own, dropped at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "database/db.h"
#include "database/detail/pg_conn.h"
#include "database/pg_test_db.h"
#include "database/statement.h"
#include "store/device_sim_binding_store.h"
#include "store/device_store.h"
#include "store/iot_card_store.h"

namespace tarven {
namespace {

// Cards per iteration of both batch cases. At 30 iterations a run adds 30,000 rows to its table.
constexpr int kBatch = 1000;
constexpr int kLargeTableRows = 200'000;

// libpq wants PQfinish even for a connection that failed to open, so the closer runs on that path
// too.
struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;

// Opens a blocking connection outside the pool, or returns null. On a failed status the local
// handle still closes the connection object on return.
RawConn RawConnect() {
  testing::PostgresServer pg;
  const std::string port = std::to_string(pg.port);
  // The two arrays are matched by position and each ends at its null entry, so a new parameter
  // goes at the same index in both.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {pg.host.c_str(),     port.c_str(),      pg.user.c_str(),
                          pg.password.c_str(), pg.dbname.c_str(), nullptr};
  RawConn c(PQconnectdbParams(keys, values, 0));
  if (PQstatus(c.get()) != CONNECTION_OK) return nullptr;
  // Dropping a schema with CASCADE raises a notice about the dropped tables, which libpq would
  // print to stderr among the results.
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

// The process's peak resident memory (VmHWM).
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Several statements in one string run as a single implicit transaction that stops at the first
// error, so the one result tells whether all of them succeeded. A null result reads as a fatal
// error, and PQclear accepts it.
bool RawExec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

// A schema holding empty copies of the card and device tables, never analyzed.
class Schema {
 public:
  // The schema and its three tables go out in one string, so a failure leaves none of them behind.
  // LIKE does not copy foreign keys, which lets the cases insert carrier and card ids that have no
  // parent row.
  Schema() : admin_(RawConnect()), name_("bench_" + testing::RandomPrefix()) {
    for (const char* table : {"tb_iot_card", "tb_device", "tb_device_sim_binding"}) {
      sql_ += "CREATE TABLE " + name_ + "." + table + " (LIKE public." + table + " INCLUDING ALL);";
    }
    ok_ = admin_ && RawExec(admin_.get(), "CREATE SCHEMA " + name_ + ";" + sql_);
  }
  ~Schema() {
    // IF EXISTS covers a schema whose creation failed. CASCADE takes the tables and their rows
    // with it.
    if (admin_) RawExec(admin_.get(), "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  PGconn* admin() const { return admin_.get(); }

  // Connection parameters under which this schema's tables have their plain names.
  database::detail::ConnectParams Params(const std::string& plan_cache_mode) const {
    return testing::TestConnectParams("-c TimeZone=Asia/Shanghai -c plan_cache_mode=" +
                                      plan_cache_mode + " -c search_path=" + name_);
  }
  // A handle whose connections see this schema's tables under their plain names.
  std::unique_ptr<database::DB> Open(const std::string& plan_cache_mode) const {
    return std::make_unique<database::DB>(Params(plan_cache_mode),
                                          database::DB::PoolLimits{.max_open = 2, .max_idle = 2},
                                          StatementLog());
  }
  static database::ormLogger StatementLog() {
    return database::ormLogger(logger::Logger(), std::chrono::milliseconds(100), true,
                               database::LogLevel::kInfo);
  }

 private:
  RawConn admin_;
  std::string name_;
  std::string sql_;
  bool ok_ = false;
};

// Builds kBatch cards numbered from first. With first = 1000 and i = 7 the number is 1007, padded
// with eight zeros to 000000001007 after the prefix, and the MSISDN is 13800001007. The number
// must fit in 12 digits, or the unsigned padding length wraps around.
std::vector<model::IotCard> NewCards(const std::string& prefix, int64_t first) {
  std::vector<model::IotCard> cards(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    const std::string n = std::to_string(first + i);
    cards[i].iccid = prefix + std::string(12 - n.size(), '0') + n;
    cards[i].msisdn = "1380000" + n;
    cards[i].carrier_id = 1;
    cards[i].batch_no = "BENCH";
  }
  return cards;
}

// Args: {large analyzed table (0/1), plan_cache_mode force_custom_plan (0) or auto (1)}.
void BM_ImportBatch(benchmark::State& state) {
  // Declared before the database handle, so it is destroyed after it, and the schema is dropped
  // once the handle is gone.
  Schema schema;
  if (!schema.ok()) return state.SkipWithError("no database (run bench/database/run.sh)");
  if (state.range(0) == 1) {
    // The server generates the filler rows itself. Row 42 becomes L followed by 42 padded with
    // zeros to 19 digits, 20 characters in all. ANALYZE then gives the planner statistics, which
    // the small table starts without.
    RawExec(schema.admin(),
            "INSERT INTO " + schema.name() +
                ".tb_iot_card (creator, updater, iccid, card_type, carrier_id) SELECT 0, 0, 'L' "
                "|| lpad(g::text, 19, '0'), '', 1 FROM generate_series(1, " +
                std::to_string(kLargeTableRows) + ") g; ANALYZE " + schema.name() + ".tb_iot_card");
  }
  // With custom plans the server plans for the actual array on each execution. Under auto it may
  // settle on a cached generic plan, which is the difference this argument exposes.
  auto db = schema.Open(state.range(1) == 0 ? "force_custom_plan" : "auto");
  const store::IotCardStore cards_store = store::NewIotCardStore(*db, nullptr);
  const Context ctx = Context::Background();
  const std::string prefix = testing::RandomPrefix();
  // Advances by kBatch per iteration, so no ICCID repeats within a run and each batch is new to
  // the table.
  int64_t next = 0;
  std::chrono::nanoseconds exists_time{}, insert_time{};
  for (auto _ : state) {
    // Building the cards and the ICCID list is kept out of the benchmark's time. The two clocks
    // below start after it as well.
    state.PauseTiming();
    std::vector<model::IotCard> cards = NewCards(prefix, next);
    next += kBatch;
    std::vector<std::string> iccids;
    for (const auto& c : cards)
      iccids.push_back(c.iccid);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto existing = cards_store.ExistsByICCIDBatch(ctx, iccids);
    if (!existing.ok()) return state.SkipWithError(existing.error().message().c_str());
    // The split point lies before the filtering, so insert_ms includes picking out the new cards
    // as well as CreateBatch.
    const auto checked = std::chrono::steady_clock::now();
    std::vector<model::IotCard> fresh;
    for (auto& c : cards) {
      // Moving is fine because cards is not read again and is rebuilt in the next iteration.
      if (!existing->contains(c.iccid)) fresh.push_back(std::move(c));
    }
    if (Status s = cards_store.CreateBatch(ctx, fresh); !s.ok()) {
      return state.SkipWithError(s.error().message().c_str());
    }
    exists_time += checked - start;
    insert_time += std::chrono::steady_clock::now() - checked;
  }
  // Averages by hand, since these counters carry no flag: 900 ms in total over 30 iterations shows
  // as 30 ms.
  const auto per_batch_ms = [&](std::chrono::nanoseconds total) {
    return std::chrono::duration<double, std::milli>(total).count() / double(state.iterations());
  };
  state.counters["exists_ms"] = per_batch_ms(exists_time);
  state.counters["insert_ms"] = per_batch_ms(insert_time);
  // The library divides a rate by the measured time, here wall time without the paused parts:
  // 30,000 rows in 1.5 s give 20,000.
  state.counters["rows_per_s"] =
      benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
// The iteration count is fixed because the table grows with each batch. Equal counts make the
// cases insert into tables that grow by the same amount.
BENCHMARK(BM_ImportBatch)
    ->ArgNames({"large", "auto_plans"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// COPY of the same rows (all columns the import writes) into the same kind of table.
void BM_CopyBatch(benchmark::State& state) {
  Schema schema;
  if (!schema.ok()) return state.SkipWithError("no database (run bench/database/run.sh)");
  if (state.range(0) == 1) {
    RawExec(schema.admin(),
            "INSERT INTO " + schema.name() +
                ".tb_iot_card (creator, updater, iccid, card_type, carrier_id) SELECT 0, 0, 'L' "
                "|| lpad(g::text, 19, '0'), '', 1 FROM generate_series(1, " +
                std::to_string(kLargeTableRows) + ") g; ANALYZE " + schema.name() + ".tb_iot_card");
  }
  PGconn* c = schema.admin();
  // The column order here must match the tab-separated fields built in the loop, 20 of each.
  const std::string copy =
      "COPY " + schema.name() +
      ".tb_iot_card (created_at, updated_at, creator, updater, iccid, card_type, "
      "card_category, carrier_id, imsi, msisdn, batch_no, supplier, cost_price, "
      "distribute_price, status, activation_status, real_name_status, network_status, "
      "data_usage_mb, enable_polling) FROM STDIN";
  const std::string prefix = testing::RandomPrefix();
  int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<model::IotCard> cards = NewCards(prefix, next);
    next += kBatch;
    state.ResumeTiming();
    // Formatting the rows happens with the timer running, so the COPY figure includes the client's
    // encoding work.
    std::string data;
    for (const auto& card : cards) {
      // In COPY's text format an empty field is an empty string, not NULL, and "now" is read by
      // the timestamp input as the current time.
      data += "now\tnow\t0\t0\t" + card.iccid + "\t\tnormal\t1\t\t" + card.msisdn +
              "\tBENCH\t\t0\t0\t1\t0\t0\t0\t0\tt\n";
    }
    // The result can be dropped: if COPY did not start, PQputCopyData fails and the case ends
    // there.
    PQclear(PQexec(c, copy.c_str()));
    if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(c, nullptr) != 1) {
      return state.SkipWithError("COPY failed");
    }
    // PQputCopyEnd only ends the data stream. Whether the rows were accepted is known from this
    // result.
    PGresult* r = PQgetResult(c);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    // Reading on until null tells libpq that the command is over and the connection is ready for
    // the next COPY.
    while ((r = PQgetResult(c)) != nullptr)
      PQclear(r);
    if (!ok) return state.SkipWithError(PQerrorMessage(c));
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyBatch)
    ->ArgNames({"large"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One device and two bindings in one transaction through the stores: BEGIN travels with the
// device insert, both bindings go in one statement, then COMMIT (three round trips).
void BM_DeviceTransaction(benchmark::State& state) {
  Schema schema;
  if (!schema.ok()) return state.SkipWithError("no database (run bench/database/run.sh)");
  auto db = schema.Open("force_custom_plan");
  const Context ctx = Context::Background();
  const std::string prefix = testing::RandomPrefix();
  int64_t n = 0;
  for (auto _ : state) {
    Result<database::Tx> tx = db->Begin(ctx);
    if (!tx.ok()) return state.SkipWithError(tx.error().message().c_str());
    model::Device device;
    device.device_no = "D-" + prefix + "-" + std::to_string(++n);
    // Must come before the bindings are filled in, because they take device.id from the device
    // this call receives.
    if (Status s = store::NewDeviceStore(*tx, nullptr).Create(ctx, device); !s.ok()) {
      return state.SkipWithError(s.error().message().c_str());
    }
    std::vector<model::DeviceSimBinding> bindings(2);
    for (int k = 0; k < 2; ++k) {
      bindings[k].device_id = device.id;
      // Gives each binding its own card id: device 1 gets 2 and 3, device 2 gets 4 and 5. The
      // slots are 1 and 2 for each device.
      bindings[k].iot_card_id = static_cast<uint64_t>(n * 2 + k);
      bindings[k].slot_position = k + 1;
      bindings[k].bind_time = std::chrono::system_clock::now();
    }
    if (Status s = store::NewDeviceSimBindingStore(*tx, nullptr).CreateBatch(ctx, bindings);
        !s.ok()) {
      return state.SkipWithError(s.error().message().c_str());
    }
    if (Status s = tx->Commit(ctx); !s.ok()) {
      return state.SkipWithError(s.error().message().c_str());
    }
  }
  state.counters["tx_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// The library raises the iteration count until a run lasts two seconds. It may call the function
// several times for that, each time with a new schema.
BENCHMARK(BM_DeviceTransaction)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same statements with the same parameters, each sent alone and awaited (five round trips).
void BM_DeviceTransactionOneRoundTripEach(benchmark::State& state) {
  Schema schema;
  if (!schema.ok()) return state.SkipWithError("no database (run bench/database/run.sh)");
  PGconn* c = schema.admin();
  // The admin session has no startup options, so the schema and time zone that Open passes are set
  // here. The statements below use plain table names.
  RawExec(c, "SET search_path = " + schema.name() + "; SET TimeZone = 'Asia/Shanghai'");
  const std::string prefix = testing::RandomPrefix();
  const char* device_sql =
      "INSERT INTO tb_device (created_at, updated_at, deleted_at, creator, updater, device_no, "
      "device_name, device_model, device_type, max_sim_slots, manufacturer, batch_no, shop_id, "
      "status, activated_at, device_username, device_password_encrypted, device_api_endpoint) "
      "VALUES (now(), now(), NULL, 0, 0, $1, '', '', '', 4, '', '', NULL, 1, NULL, '', '', '') "
      "RETURNING id";
  const char* binding_sql =
      "INSERT INTO tb_device_sim_binding (created_at, updated_at, deleted_at, creator, updater, "
      "device_id, iot_card_id, slot_position, bind_status, bind_time, unbind_time) VALUES "
      "(now(), now(), NULL, 0, 0, $1, $2, $3, 1, now(), NULL) RETURNING id";
  int64_t n = 0;
  for (auto _ : state) {
    const std::string device_no = "D-" + prefix + "-" + std::to_string(++n);
    bool ok = RawExec(c, "BEGIN");
    const char* dev_params[] = {device_no.c_str()};
    // Null types let the server infer them from the columns, and null lengths and formats mean
    // text parameters. The final 0 asks for a text result, so the id can be passed on as a string.
    PGresult* r = PQexecParams(c, device_sql, 1, nullptr, dev_params, nullptr, nullptr, 0);
    ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
    // Copied before PQclear frees the result it points into. The "0" goes unused, since the
    // binding loop does not run when ok is false.
    const std::string device_id = ok ? PQgetvalue(r, 0, 0) : "0";
    PQclear(r);
    for (int k = 0; k < 2 && ok; ++k) {
      const std::string card = std::to_string(n * 2 + k), slot = std::to_string(k + 1);
      const char* params[] = {device_id.c_str(), card.c_str(), slot.c_str()};
      r = PQexecParams(c, binding_sql, 3, nullptr, params, nullptr, nullptr, 0);
      ok = PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    // COMMIT is sent only if all the inserts succeeded, and it is the fifth round trip after
    // BEGIN, the device and two bindings.
    if (!ok || !RawExec(c, "COMMIT")) return state.SkipWithError(PQerrorMessage(c));
  }
  state.counters["tx_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceTransactionOneRoundTripEach)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One statement per iteration, through the handle (a pooled connection, looked at before it is
// lent; a write also learns its transaction's id before the commit) beside the same statement
// on a bare connection held by the benchmark (no pool, no look, no id). Args: {write (0/1),
// through the handle (0/1)}.
void BM_Statement(benchmark::State& state) {
  Schema schema;
  if (!schema.ok()) return state.SkipWithError("no database (run bench/database/run.sh)");
  RawExec(schema.admin(), "INSERT INTO " + schema.name() +
                              ".tb_iot_card (creator, updater, iccid, card_type, carrier_id) "
                              "VALUES (0, 0, 'B1', '', 1)");
  const database::Statement statement =
      state.range(0) == 1
          ? database::Statement{"UPDATE tb_iot_card SET updater = $1 WHERE iccid = 'B1'",
                                {database::Arg::Int(1)}}
          : database::Statement{"SELECT id FROM tb_iot_card WHERE iccid = $1",
                                {database::Arg::Text("B1")}};
  const Context ctx = Context::Background();
  const database::ormLogger log = Schema::StatementLog();
  auto db = schema.Open("force_custom_plan");
  const database::detail::ConnSettings settings{.params = schema.Params("force_custom_plan")};
  auto bare = database::detail::PgConn::Open(ctx, settings);
  if (!bare.ok()) return state.SkipWithError(bare.error().message().c_str());
  for (auto _ : state) {
    Result<std::vector<database::Rows>> rows =
        state.range(1) == 1 ? db->ExecBatch(ctx, std::span(&statement, 1))
                            : (*bare)->Run(ctx, std::span(&statement, 1), &log).rows;
    if (!rows.ok()) return state.SkipWithError(rows.error().message().c_str());
  }
  state.counters["us_per_statement"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Statement)
    ->ArgNames({"write", "pooled"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The look at an idle connection before it is lent, alone.
void BM_IdleCheck(benchmark::State& state) {
  const database::detail::ConnSettings settings{.params = testing::TestConnectParams()};
  auto conn = database::detail::PgConn::Open(Context::Background(), settings);
  if (!conn.ok()) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    if ((*conn)->ClosedWhileIdle()) return state.SkipWithError("closed");
  }
}
BENCHMARK(BM_IdleCheck)->Unit(benchmark::kNanosecond);

// Logging a card-list update of 1,000,000 cards (a 64 MB parameter): the rendered text is cut
// without being built whole, so the peak memory grows by nothing like the parameter's size.
void BM_RenderHugeStatementForLog(benchmark::State& state) {
  std::string cards = "[";
  while (cards.size() < (64u << 20))
    cards += "{\"iccid\":\"89860000000000000000\",\"msisdn\":\"13800000000\"},";
  cards.back() = ']';
  const database::Statement update{
      "UPDATE tb_iot_card_import_task SET card_list = $1, total_count = $2 WHERE id = $3",
      {database::Arg::Json(std::move(cards)), database::Arg::Int(1000000), database::Arg::Int(1)}};
  const long peak_before = PeakRssKiB();
  size_t rendered = 0;
  for (auto _ : state) {
    rendered = database::RenderForLog(update).size();
    benchmark::DoNotOptimize(rendered);
  }
  state.counters["rendered_bytes"] = double(rendered);
  state.counters["peak_rss_growth_mib"] = double(PeakRssKiB() - peak_before) / 1024.0;
}
BENCHMARK(BM_RenderHugeStatementForLog)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tarven

BENCHMARK_MAIN();
