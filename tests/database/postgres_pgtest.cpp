/*
 * Exercises the DB handle against the real test server: pool limits, cancellation, transactions,
 * lost connections, error classes and log entries. A test adjusts cfg_ if it needs to, opens a
 * handle whose log goes to capture_, and then checks the results, the entries or both. Tests that
 * write make a ScratchSchema after the handle it borrows, so the schema is dropped while the
 * handle still exists. Where a test needs server options or a log of its own, it builds a handle
 * with OpenWith instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "database/errors.h"
#include "database/log_capture.h"
#include "database/pg_test_db.h"
#include "database/postgres.h"
#include "database/row_reader.h"

namespace tarven::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_POSTGRES();
    // gtest makes a new fixture for each test, so a change to cfg_ before Open() does not reach
    // the next one.
    cfg_ = testing::TestDatabaseConfig();
  }

  std::shared_ptr<DB> Open() {
    Result<std::shared_ptr<DB>> db = InitPostgreSQL(cfg_, capture_.log);
    // EXPECT and not ASSERT, because ASSERT returns without a value; a failed open yields null.
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }

  // Runs a statement that must succeed and returns its first value.
  static std::string Value(DB& db, const std::string& sql, std::vector<Arg> args = {}) {
    Result<Rows> rows = db.Exec(Context::Background(), Statement{sql, std::move(args)});
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().message());
    if (!rows.ok() || rows->size() == 0) return "";
    return std::string(rows->Text(0, 0));
  }

  config::DatabaseConfig cfg_;
  CapturedLog capture_;
};

// A schema of its own for a test that needs tables no other test touches; dropped at the end.
class ScratchSchema {
 public:
  // The random name keeps concurrent runs apart on the shared server. The handle is only borrowed
  // and must outlive this object, whose destructor still uses it.
  explicit ScratchSchema(DB& db) : db_(db), name_("t_" + testing::RandomPrefix()) {
    Exec("CREATE SCHEMA " + name_);
  }
  ~ScratchSchema() { Exec("DROP SCHEMA " + name_ + " CASCADE"); }
  const std::string& name() const { return name_; }
  // Creates table `table` with `columns` in the schema; returns its qualified name.
  std::string Table(const std::string& table, const std::string& columns) {
    const std::string qualified = name_ + "." + table;
    Exec("CREATE TABLE " + qualified + " (" + columns + ")");
    return qualified;
  }
  void Exec(const std::string& sql) {
    Result<Rows> r = db_.Exec(Context::Background(), Statement{sql, {}});
    // ASSERT leaves only this function: the test is marked failed, but the caller goes on.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

 private:
  DB& db_;
  std::string name_;
};

TEST_F(PostgresTest, StartsWithDefaultsForUnsetPoolLimitsAndLogsThem) {
  // Zero, a negative number and an empty duration all count as unset; the defaults are 25, 10 and
  // five minutes.
  cfg_.max_open_conns = 0;
  cfg_.max_idle_conns = -1;
  cfg_.conn_max_lifetime = {};
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->limits().max_open, 25);
  EXPECT_EQ(db->limits().max_idle, 10);
  EXPECT_EQ(db->limits().max_lifetime, 5min);
  const auto ok = capture_.sink->WithMessage("PostgreSQL 连接成功");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["host"], cfg_.host);
  EXPECT_EQ(ok[0]["port"], cfg_.port);
  EXPECT_EQ(ok[0]["dbname"], cfg_.dbname);
  EXPECT_EQ(ok[0]["max_open_conns"], 25);
  EXPECT_EQ(ok[0]["max_idle_conns"], 10);
  EXPECT_EQ(ok[0]["conn_max_lifetime"], 300);
  EXPECT_EQ(capture_.sink->Raw().find(cfg_.password), std::string::npos);
}

TEST_F(PostgresTest, WrongPasswordFailsWithoutShowingItOrInjectingSettings) {
  // Were the settings one unquoted text, the blank would start another setting and send the
  // connection to a host that does not exist.
  cfg_.password = "Secret-Pw-4711 host=no-such-host.invalid";
  Result<std::shared_ptr<DB>> db = InitPostgreSQL(cfg_, capture_.log);
  ASSERT_FALSE(db.ok());
  const std::string& text = db.error().message();
  EXPECT_EQ(text.rfind("failed to connect to PostgreSQL: ", 0), 0u) << text;
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  // Only the start of the password is searched for, so a text that shows it cut at the blank fails
  // too.
  EXPECT_EQ(text.find("Secret-Pw"), std::string::npos);
  EXPECT_EQ(capture_.sink->Raw().find("Secret-Pw"), std::string::npos);
  const auto failed = capture_.sink->WithMessage("PostgreSQL 连接失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["host"], cfg_.host);
  EXPECT_EQ(failed[0]["port"], cfg_.port);
  EXPECT_EQ(failed[0]["dbname"], cfg_.dbname);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("password authentication failed"),
            std::string::npos);
  EXPECT_TRUE(capture_.sink->WithMessage("PostgreSQL 连接成功").empty());
}

TEST_F(PostgresTest, ConnectionsRunInShanghaiTimeWithCustomPlans) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Value(*db, "SHOW TimeZone"), "Asia/Shanghai");
  EXPECT_EQ(Value(*db, "SHOW plan_cache_mode"), "force_custom_plan");
  EXPECT_EQ(Value(*db, "SHOW jit"), "off");
  // The argument is midnight UTC; Shanghai is eight hours ahead, so the session prints
  // 08:00:00+08.
  EXPECT_EQ(Value(*db, "SELECT $1::timestamptz::text",
                  {Arg::At(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1))}),
            "2024-05-01 08:00:00+08");
}

TEST_F(PostgresTest, EndedContextCancelsTheRunningStatement) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  struct Case {
    const char* name;
    const ErrorKind& kind;
  };
  for (const Case& c :
       {Case{"deadline", kContextDeadlineExceeded}, Case{"cancel", kContextCanceled}}) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread canceller;
    if (&c.kind == &kContextDeadlineExceeded) {
      ctx = ctx.WithTimeout(200ms);
    } else {
      // Ends the context from another thread, as this one is blocked in Exec. The jthread is
      // joined at the end of each round.
      canceller = std::jthread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Result<Rows> r = db->Exec(ctx, Statement{"SELECT pg_sleep(30)", {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().IsExactly(c.kind)) << c.name << ": " << r.error().message();
    // Far below the 30 seconds of the sleep, so Exec cannot have waited for it to finish.
    EXPECT_LT(took, 3s) << c.name;
    // The server really stopped: no backend of ours is still sleeping.
    EXPECT_EQ(Value(*db,
                    "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                    "AND state = 'active'"),
              "0")
        << c.name;
  }
  const auto failed = capture_.sink->WithMessage("SQL 查询失败");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "context deadline exceeded");
  EXPECT_EQ(failed[1]["error"], "context canceled");
}

TEST_F(PostgresTest, StatementLogShowsValuesInlinedAndSlowNotFoundOnlyAsSlow) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  // Drops what opening the handle logged, so the counts below cover these two statements alone.
  capture_.sink->Clear();
  EXPECT_EQ(Value(*db, "SELECT $1::text || $2::int", {Arg::Text("o'k"), Arg::Int(7)}), "o'k7");
  // The sleep takes 150ms, past the 100ms threshold, and random() is never below 0, so no row is
  // left. With the third field set to true, an empty result becomes kRecordNotFound.
  Result<Rows> none =
      db->Exec(Context::Background(),
               Statement{"SELECT 1 FROM pg_sleep(0.15) WHERE random() < 0", {}, true});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsExactly(kRecordNotFound));
  EXPECT_EQ(none.error().message(), "record not found");

  const auto plain = capture_.sink->WithMessage("SQL 查询");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["sql"], "SELECT 'o''k'::text || 7::int");
  EXPECT_EQ(plain[0]["rows"], 1);
  const auto slow = capture_.sink->WithMessage("慢查询检测");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["threshold"], 0.1);
  EXPECT_GE(slow[0]["elapsed"].get<double>(), 0.15);
  EXPECT_TRUE(capture_.sink->WithMessage("SQL 查询失败").empty());
}

TEST_F(PostgresTest, PreparesEachStatementOncePerConnection) {
  // pg_prepared_statements lists only the current session's statements, so the runs and the count
  // must share one connection.
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  const std::string sql = "SELECT $1::int + 1";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Value(*db, sql, {Arg::Int(i)}), std::to_string(i + 1));
  // The statement text is passed as an argument, so this query's own text does not match. Three
  // runs must leave one entry.
  EXPECT_EQ(Value(*db, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                  {Arg::Text(sql)}),
            "1");
}

TEST_F(PostgresTest, PoolFiguresCountConnectionsAndTheCheckoutsThatWaited) {
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  const Context ctx = Context::Background();
  // Takes the only connection until Commit, so the next checkout has to wait.
  Result<Tx> tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  PoolStats held = db->Stats();
  EXPECT_EQ(held.max_open, 1);
  EXPECT_EQ(held.in_use, 1);
  EXPECT_EQ(held.waits, 0);

  std::thread waiter([&] { EXPECT_EQ(Value(*db, "SELECT 1"), "1"); });
  // waits rises when a checkout starts to wait, not when it ends; this loop relies on that, since
  // the connection is given back only afterwards.
  while (db->Stats().waits == 0)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(tx->Commit(ctx).ok());
  waiter.join();

  const PoolStats after = db->Stats();
  EXPECT_EQ(after.in_use, 0);
  EXPECT_EQ(after.idle, 1);
  EXPECT_EQ(after.waits, 1);
  EXPECT_GE(after.waited, 50ms);
}

TEST_F(PostgresTest, BatchAndTransactionsAreAllOrNothing) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  ScratchSchema schema(*db);
  // varchar(3) makes the server refuse longer values: "too long" has 8 characters and "long" has
  // 4.
  const std::string table = schema.Table("items", "v varchar(3) NOT NULL");
  const std::string insert = "INSERT INTO " + table + " (v) VALUES ($1)";
  const std::string count = "SELECT count(*) FROM " + table;
  const Context ctx = Context::Background();

  const std::vector<Statement> bad = {
      {insert, {Arg::Text("a")}}, {insert, {Arg::Text("b")}}, {insert, {Arg::Text("too long")}}};
  // The third statement fails, and the two inserts before it must go with it.
  Result<std::vector<Rows>> batch = db->ExecBatch(ctx, bad);
  ASSERT_FALSE(batch.ok());
  EXPECT_TRUE(batch.error().Is(kStatementError));
  EXPECT_NE(batch.error().message().find("(SQLSTATE 22001)"), std::string::npos);
  EXPECT_EQ(Value(*db, count), "0");

  const std::vector<Statement> good(bad.begin(), bad.begin() + 2);
  ASSERT_TRUE(db->ExecBatch(ctx, good).ok());
  EXPECT_EQ(Value(*db, count), "2");

  {
    Result<Tx> tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx, Statement{insert, {Arg::Text("c")}}).ok());
  }  // ends without Commit: rolled back
  EXPECT_EQ(Value(*db, count), "2");

  {
    Result<Tx> tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx, Statement{insert, {Arg::Text("d")}}).ok());
    // The failure ends the transaction, so Commit reports kTxDone and the accepted "d" is lost as
    // well.
    EXPECT_FALSE(tx->Exec(ctx, Statement{insert, {Arg::Text("long")}}).ok());
    Status commit = tx->Commit(ctx);
    EXPECT_TRUE(!commit.ok() && commit.error().IsExactly(kTxDone));
  }
  EXPECT_EQ(Value(*db, count), "2");

  Result<Tx> tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->ExecBatch(ctx, good).ok());
  ASSERT_TRUE(tx->Commit(ctx).ok());
  EXPECT_EQ(Value(*db, count), "4");
  EXPECT_TRUE(tx->Commit(ctx).error().IsExactly(kTxDone));
}

TEST_F(PostgresTest, WaitsForAFreeConnectionNoLongerThanTheContext) {
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  Result<Tx> tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx.ok());
  // The open transaction holds the only connection, so this waits in the pool until its 100ms are
  // up and never reaches the server.
  Result<Rows> blocked =
      db->Exec(Context::Background().WithTimeout(100ms), Statement{"SELECT 1", {}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().IsExactly(kContextDeadlineExceeded));
  ASSERT_TRUE(tx->Commit(Context::Background()).ok());
  EXPECT_EQ(Value(*db, "SELECT 1"), "1");
}

TEST_F(PostgresTest, SharedHandleServesManyThreadsWithinItsConnectionLimit) {
  cfg_.max_open_conns = 3;
  cfg_.max_idle_conns = 3;  // nothing is closed, so every connection ever opened stays counted
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  std::mutex mu;
  std::set<std::string> backends;
  int failures = 0;
  {
    // Leaving this block joins the threads, so failures and backends can then be read without the
    // lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Result<Rows> r = db->Exec(Context::Background(),
                                    Statement{"SELECT pg_backend_pid() FROM pg_sleep(0.01)", {}});
          std::lock_guard lock(mu);
          if (r.ok()) {
            backends.emplace(r->Text(0, 0));
          } else {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // At least two backends show that statements ran side by side; a single shared connection would
  // give one.
  EXPECT_GE(backends.size(), 2u);
  EXPECT_LE(backends.size(), 3u);
}

TEST_F(PostgresTest, ClosedHandleRefusesStatements) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  db->Close();
  Result<Rows> r = db->Exec(Context::Background(), Statement{"SELECT 1", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsExactly(kDatabaseClosed));
}

// A handle built directly on the test database, so that a test can add server options.
std::unique_ptr<DB> OpenWith(const CapturedLog& capture, const std::string& options,
                             DB::PoolLimits limits = {.max_open = 1, .max_idle = 1}) {
  // With the default limits of one open and one idle connection, successive statements share a
  // backend; a different pid then means a new connection.
  return std::make_unique<DB>(testing::TestConnectParams(options), limits,
                              ormLogger(capture.log, 100ms, true, LogLevel::kInfo));
}

template <class T>
Status StatusOf(const Result<T>& r) {
  // Drops the value and keeps the error, so that calls with different result types fit one table.
  return r.ok() ? Ok() : Status(r.error());
}

// Waits until backend `pid` has gone.
void AwaitExit(DB& db, const std::string& pid) {
  // pg_terminate_backend only sends a signal, so the backend may live a little longer. The 100
  // tries, 20ms apart, allow it at least 2 seconds.
  for (int i = 0; i < 100; ++i) {
    if (testing::FirstColumn(db, Context::Background(),
                             "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                             {Arg::Text(pid)}) == std::vector<std::string>{"0"}) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "backend " << pid << " is still there";
}

TEST_F(PostgresTest, ConnectionClosedByTheServerWhileIdleFailsNoStatement) {
  std::shared_ptr<DB> admin = Open();
  ASSERT_NE(admin, nullptr);
  ScratchSchema schema(*admin);
  const std::string table = schema.Table("items", "v text");
  const Statement insert{"INSERT INTO " + table + " (v) VALUES ('x')", {}};
  // One way for the server to end an idle connection: the options to open with, the action that
  // brings the end about, and the code expected in the notice.
  struct Closer {
    const char* name;
    const char* options;
    std::function<void(const std::string& pid)> close;
    const char* code;  // the server's reason, logged as a notice
  };
  // The 500ms pause outlasts the 200ms session limit. The second closer needs no pause, because
  // AwaitExit returns once the backend has gone.
  const Closer closers[] = {
      {"idle-session timeout", "-c idle_session_timeout=200ms",
       [](const std::string&) { std::this_thread::sleep_for(500ms); }, "57P05"},
      {"terminated", "",
       [&](const std::string& pid) {
         testing::FirstColumn(*admin, Context::Background(), "SELECT pg_terminate_backend($1::int)",
                              {Arg::Text(pid)});
         AwaitExit(*admin, pid);
       },
       "57P01"},
  };
  const std::pair<const char*, std::function<Status(DB&)>> operations[] = {
      {"read",
       [](DB& db) {
         return StatusOf(db.Exec(Context::Background(), {"SELECT 1", {}}));
       }},
      {"write", [&](DB& db) { return StatusOf(db.Exec(Context::Background(), insert)); }},
      {"transaction",
       [&](DB& db) {
         Result<Tx> tx = db.Begin(Context::Background());
         if (!tx.ok()) return Status(tx.error());
         // The first failure is passed on, so a transaction that gets only halfway still counts as
         // failed.
         if (Status s = StatusOf(tx->Exec(Context::Background(), insert)); !s.ok()) return s;
         return tx->Commit(Context::Background());
       }},
  };
  for (const Closer& closer : closers) {
    for (const auto& [op_name, operation] : operations) {
      SCOPED_TRACE(std::string(closer.name) + ", " + op_name);
      // A fresh log and handle for each of the six pairs, so that one notice is expected per
      // round.
      CapturedLog capture;
      std::unique_ptr<DB> db = OpenWith(capture, closer.options);
      const auto pid = testing::FirstColumn(*db, Context::Background(), "SELECT pg_backend_pid()");
      ASSERT_EQ(pid.size(), 1u);
      closer.close(pid[0]);
      Status s = operation(*db);
      EXPECT_TRUE(s.ok()) << s.error().message();
      // A different pid proves that the old connection was really gone and the operation did not
      // simply reuse it.
      EXPECT_NE(testing::FirstColumn(*db, Context::Background(), "SELECT pg_backend_pid()"), pid);
      const auto notices = capture.sink->WithMessage("PostgreSQL 服务器消息");
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0]["code"], closer.code);
      EXPECT_EQ(notices[0]["severity"], "FATAL");
    }
  }
}

TEST_F(PostgresTest, TransientErrorsAreTheServersStateNotTheData) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  ScratchSchema schema(*db);
  const std::string table = schema.Table("t", "k int PRIMARY KEY, v varchar(3)");
  schema.Exec("INSERT INTO " + table + " VALUES (1, 'a'), (2, 'b')");
  const std::string role = "t_" + testing::RandomPrefix();
  // A connection limit of 0 turns away any login by this role, which gives the "too many
  // connections" case its error.
  schema.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'p' CONNECTION LIMIT 0");
  const Context bg = Context::Background();
  // Executor covers both DB and Tx, so one helper runs statements inside and outside a
  // transaction.
  auto exec = [&](Executor& on, const std::string& sql) {
    return StatusOf(on.Exec(bg, {sql, {}}));
  };
  // Two transactions that each wait for the other's row: the server picks one to fail.
  auto deadlock = [&]() -> Status {
    Result<Tx> a = db->Begin(bg);
    Result<Tx> b = db->Begin(bg);
    if (!a.ok() || !b.ok()) return Error("no transaction");
    // PostgreSQL looks for a deadlock only after a lock wait of this length, 1 second by default.
    const std::string fast = "SET LOCAL deadlock_timeout = '50ms'";
    (void)exec(*a, fast);
    (void)exec(*b, fast);
    (void)exec(*a, "UPDATE " + table + " SET v = 'a' WHERE k = 1");
    (void)exec(*b, "UPDATE " + table + " SET v = 'b' WHERE k = 2");
    Status from_a;
    // a holds row 1 and b row 2. This update blocks on b's row, so it needs its own thread while b
    // asks for row 1 and closes the circle.
    std::jthread waiter([&] { from_a = exec(*a, "UPDATE " + table + " SET v = 'a' WHERE k = 2"); });
    Status from_b = exec(*b, "UPDATE " + table + " SET v = 'b' WHERE k = 1");
    if (!from_b.ok()) (void)b->Rollback(bg);
    waiter.join();
    // The server may pick either side; if b got through, the failure is a's.
    return from_b.ok() ? from_a : from_b;
  };
  // A repeatable-read transaction updating a row another one changed after its snapshot.
  auto serialization = [&]() -> Status {
    // SET TRANSACTION must precede the first query, and it is the SELECT that fixes the snapshot.
    // The update through db then commits on another connection, which makes the last update fail.
    Result<Tx> tx = db->Begin(bg);
    if (!tx.ok()) return tx.error();
    (void)exec(*tx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    (void)exec(*tx, "SELECT v FROM " + table + " WHERE k = 1");
    (void)exec(*db, "UPDATE " + table + " SET v = 'c' WHERE k = 1");
    return exec(*tx, "UPDATE " + table + " SET v = 'd' WHERE k = 1");
  };
  // A statement whose backend an administrator terminates (in a transaction: never sent again).
  auto terminated = [&]() -> Status {
    CapturedLog capture;
    // The random role name is part of the application name, so the terminator hits no other run's
    // backend.
    std::unique_ptr<DB> victim = OpenWith(capture, "-c application_name=victim-" + role);
    Result<Tx> tx = victim->Begin(bg);
    if (!tx.ok()) return tx.error();
    std::jthread terminator([&] {
      // Waits until the backend is seen in pg_sleep, so the statement is running when it is
      // terminated. The pauses add up to 2 seconds, within the 5 of the sleep.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        if (testing::FirstColumn(*db, bg,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "application_name = $1 AND wait_event = 'PgSleep'",
                                 {Arg::Text("victim-" + role)})
                .size() == 1) {
          return;
        }
      }
    });
    return exec(*tx, "SELECT pg_sleep(5)");
  };
  auto connect = [&](config::DatabaseConfig cfg) { return StatusOf(InitPostgreSQL(cfg, {})); };
  config::DatabaseConfig refused = cfg_, limited = cfg_;
  refused.port = 1;
  limited.user = role;
  limited.password = "p";
  auto [ended, cancel] = bg.WithCancel();
  cancel();
  std::shared_ptr<DB> closed = Open();
  closed->Close();

  // The flag is the expected IsTransient: false where the statement, its data or the caller's own
  // handle or context is the cause, true where the same call may succeed later. The functions run
  // in the loop below, not while the table is built.
  const std::vector<std::tuple<const char*, std::function<Status()>, bool>> cases = {
      {"unique violation", [&] { return exec(*db, "INSERT INTO " + table + " VALUES (1, 'x')"); },
       false},
      {"value too long", [&] { return exec(*db, "INSERT INTO " + table + " VALUES (3, 'long')"); },
       false},
      {"text with a NUL byte",
       [&] {
         return StatusOf(db->Exec(bg, {"INSERT INTO " + table + " VALUES (3, $1)",
                                       {Arg::Text(std::string("a\0b", 3))}}));
       },
       false},
      {"ended context",
       [&] {
         return StatusOf(db->Exec(ended, {"SELECT 1", {}}));
       },
       false},
      {"closed handle", [&] { return exec(*closed, "SELECT 1"); }, false},
      {"deadlock", deadlock, true},
      {"serialization failure", serialization, true},
      {"terminated by an administrator", terminated, true},
      {"too many connections", [&] { return connect(limited); }, true},
      {"connection refused", [&] { return connect(refused); }, true},
  };
  for (const auto& [name, produce, transient] : cases) {
    Status s = produce();
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(IsTransient(s.error()), transient) << name << ": " << s.error().message();
  }
  // Roles belong to the whole server and not to a schema, so dropping the schema would leave this
  // one behind.
  schema.Exec("DROP ROLE " + role);
}

TEST_F(PostgresTest, TransactionThatNeverBeganSendsNoRollback) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  ScratchSchema schema(*db);
  const std::string table = schema.Table("items", "v text");
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  // Each of these calls must fail before anything is sent, so a transaction that Begin() has
  // handed out must still leave no trace on the server.
  const std::vector<std::tuple<const char*, Context, Arg>> cases = {
      {"ended context", ended, Arg::Text("x")},
      {"text with a NUL byte", Context::Background(), Arg::Text(std::string("ab\0c", 4))},
      {"text array with a NUL byte", Context::Background(),
       Arg::TextArray(std::vector<std::string>{"a", std::string("b\0", 2)})},
  };
  for (const auto& [name, ctx, arg] : cases) {
    capture_.sink->Clear();
    {
      // Destroyed at the end of the block, so a ROLLBACK from its destructor would already be in
      // the log when that is read.
      Result<Tx> tx = db->Begin(Context::Background());
      ASSERT_TRUE(tx.ok()) << name;
      EXPECT_FALSE(tx->Exec(ctx, {"INSERT INTO " + table + " SELECT $1::text", {arg}}).ok())
          << name;
    }
    for (const nlohmann::json& e : capture_.sink->Entries()) {
      // value() gives "" for an entry without the field, so entries of other kinds pass.
      EXPECT_NE(e.value("sql", ""), "BEGIN") << name;
      EXPECT_NE(e.value("sql", ""), "ROLLBACK") << name;
      EXPECT_EQ(e.value("code", ""), "") << name << ": a server message " << e.dump();
    }
  }
  EXPECT_EQ(Value(*db, "SELECT count(*) FROM " + table), "0");
}

TEST_F(PostgresTest, CommitWithAnEndedContextLeavesNoTransactionOpen) {
  // With one connection, the final count runs where the transaction was. Were that still open, the
  // count would see its own insert and give 1.
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  ScratchSchema schema(*db);
  const std::string table = schema.Table("items", "v text");
  Result<Tx> tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec(Context::Background(), {"INSERT INTO " + table + " VALUES ('x')", {}}).ok());
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  Status commit = tx->Commit(ended);
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(commit.error().IsExactly(kContextCanceled));
  // On the pool's only connection: not inside the transaction that was never committed.
  EXPECT_EQ(Value(*db, "SELECT count(*) FROM " + table), "0");
}

TEST_F(PostgresTest, ServerNoticesGoToTheLogNotToStandardError) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  capture_.sink->Clear();
  ::testing::internal::CaptureStderr();
  // libpq prints notices to standard error unless given a handler, so the captured text must stay
  // empty.
  Result<Rows> r =
      db->Exec(Context::Background(),
               {"DO $$ BEGIN RAISE NOTICE 'just so'; RAISE WARNING 'careful'; END $$", {}});
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(stderr_text, "");
  const auto notices = capture_.sink->WithMessage("PostgreSQL 服务器消息");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["message"], "just so");
  EXPECT_EQ(notices[0]["severity"], "NOTICE");
  // Severity sets the level: NOTICE is logged at DEBUG and WARNING at WARN.
  EXPECT_NE(notices[0]["level"].get<std::string>().find("DEBUG"), std::string::npos);
  EXPECT_EQ(notices[1]["message"], "careful");
  EXPECT_EQ(notices[1]["code"], "01000");
  EXPECT_NE(notices[1]["level"].get<std::string>().find("WARN"), std::string::npos);
}

}  // namespace
}  // namespace tarven::database
