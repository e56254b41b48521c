/*
 * Runs the PostgreSQL handle against a real server: start-up and pool defaults, session settings,
 * cancellation, statement logging, prepared statements, transactions and pool limits. The fixture
 * holds a configuration and a captured log; a test adjusts cfg_ first, then opens a handle with
 * it, and afterwards compares query results with the entries that the handle logged. Tests that
 * need tables create them in a schema with a random name, so concurrent runs do not disturb each
 * other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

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
    cfg_ = testing::TestDatabaseConfig();
  }

  // Reads cfg_ at the moment of the call, so a test must change its settings before opening.
  // Returns null on failure after recording it, which is why callers assert on the pointer before
  // they use it.
  std::shared_ptr<DB> Open() {
    Result<std::shared_ptr<DB>> db = InitPostgreSQL(cfg_, capture_.log);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }

  // Runs a statement that must succeed and returns its first value.
  static std::string Value(DB& db, const std::string& sql, std::vector<Arg> args = {}) {
    // A failed statement and an empty result both give "", but only the failure is recorded as a
    // test failure.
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
  // Keeps a reference to the handle, so it must be declared after the handle and be destroyed
  // before it.
  explicit ScratchSchema(DB& db) : db_(db), name_("t_" + testing::RandomPrefix()) {
    Exec("CREATE SCHEMA " + name_);
  }
  // CASCADE also removes the tables the test made, which would otherwise block the drop.
  ~ScratchSchema() { Exec("DROP SCHEMA " + name_ + " CASCADE"); }
  const std::string& name() const { return name_; }
  // ASSERT_TRUE returns from the enclosing function, so it needs a void one and cannot stand in
  // the constructor. A failure here ends only Exec; the calling test runs on.
  void Exec(const std::string& sql) {
    Result<Rows> r = db_.Exec(Context::Background(), Statement{sql, {}});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

 private:
  DB& db_;
  std::string name_;
};

TEST_F(PostgresTest, StartsWithDefaultsForUnsetPoolLimitsAndLogsThem) {
  // Zero, a negative number and an empty duration all count as unset, and the limits become 25, 10
  // and 5 minutes.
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
  // The lifetime is logged in whole seconds: 5 min is 300.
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
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("failed to connect to PostgreSQL: ", 0), 0u) << text;
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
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
  // Midnight UTC on 1 May is 08:00 in Shanghai, so the text shows both the session's zone and that
  // the argument was sent as an absolute time.
  EXPECT_EQ(Value(*db, "SELECT $1::timestamptz::text",
                  {Arg::At(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1))}),
            "2024-05-01 08:00:00+08");
}

TEST_F(PostgresTest, EndedContextCancelsTheRunningStatement) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  struct Case {
    const char* name;
    // A reference, so that the address comparison below can tell which kind the case is about.
    const ErrorKind& kind;
  };
  for (const Case& c :
       {Case{"deadline", kContextDeadlineExceeded}, Case{"cancel", kContextCanceled}}) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread canceller;
    if (&c.kind == &kContextDeadlineExceeded) {
      ctx = ctx.WithTimeout(200ms);
    } else {
      // The thread holds its own copy of the cancel function. Being a jthread, it is joined at the
      // end of each pass, before the next case starts.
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
    // The statement would sleep for 30 s and the context ends after 200 ms, so 3 s leaves room for
    // a slow machine yet still proves an early stop.
    EXPECT_LT(took, 3s) << c.name;
    // The server really stopped: no backend of ours is still sleeping.
    EXPECT_EQ(Value(*db,
                    "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                    "AND state = 'active'"),
              "0")
        << c.name;
  }
  const auto failed = capture_.sink->WithMessage("SQL 查询失败");
  // One failure per pass, in the order of the cases: the deadline first, then the cancel.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "context deadline exceeded");
  EXPECT_EQ(failed[1]["error"], "context canceled");
}

TEST_F(PostgresTest, StatementLogShowsValuesInlinedAndSlowNotFoundOnlyAsSlow) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  // Drops what opening the handle logged, so the counts below cover just the two statements that
  // follow.
  capture_.sink->Clear();
  EXPECT_EQ(Value(*db, "SELECT $1::text || $2::int", {Arg::Text("o'k"), Arg::Int(7)}), "o'k7");
  // The condition is never true, so no row comes back, and with the last field set the empty
  // result is reported as kRecordNotFound. The sleep of 0.15 s lies above the 0.1 s threshold, so
  // the log must call it slow, not failed.
  Result<Rows> none =
      db->Exec(Context::Background(),
               Statement{"SELECT 1 FROM pg_sleep(0.15) WHERE random() < 0", {}, true});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsExactly(kRecordNotFound));
  EXPECT_EQ(none.error().message(), "record not found");

  const auto plain = capture_.sink->WithMessage("SQL 查询");
  ASSERT_EQ(plain.size(), 1u);
  // The log shows the quote inside o'k doubled, as an SQL literal needs it.
  EXPECT_EQ(plain[0]["sql"], "SELECT 'o''k'::text || 7::int");
  EXPECT_EQ(plain[0]["rows"], 1);
  const auto slow = capture_.sink->WithMessage("慢查询检测");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["threshold"], 0.1);
  EXPECT_GE(slow[0]["elapsed"].get<double>(), 0.15);
  EXPECT_TRUE(capture_.sink->WithMessage("SQL 查询失败").empty());
}

TEST_F(PostgresTest, PreparesEachStatementOncePerConnection) {
  // With one connection, all statements share a session; pg_prepared_statements lists only the
  // session that asks.
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  const std::string sql = "SELECT $1::int + 1";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Value(*db, sql, {Arg::Int(i)}), std::to_string(i + 1));
  // Three runs with different arguments must leave one prepared entry for this text.
  EXPECT_EQ(Value(*db, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
                  {Arg::Text(sql)}),
            "1");
}

TEST_F(PostgresTest, BatchAndTransactionsAreAllOrNothing) {
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  ScratchSchema schema(*db);
  const std::string table = schema.name() + ".items";
  schema.Exec("CREATE TABLE " + table + " (v varchar(3) NOT NULL)");
  const std::string insert = "INSERT INTO " + table + " (v) VALUES ($1)";
  const std::string count = "SELECT count(*) FROM " + table;
  const Context ctx = Context::Background();

  // The column holds three characters, so the first two rows fit and the third fails with 22001,
  // the code for a string that is too long. The count of 0 shows that the first two were undone
  // too.
  const std::vector<Statement> bad = {
      {insert, {Arg::Text("a")}}, {insert, {Arg::Text("b")}}, {insert, {Arg::Text("too long")}}};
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
    // "long" has four characters and fails, which ends the whole transaction: Commit then reports
    // kTxDone and the "d" inserted before is lost.
    EXPECT_FALSE(tx->Exec(ctx, Statement{insert, {Arg::Text("long")}}).ok());
    Status commit = tx->Commit(ctx);
    EXPECT_TRUE(!commit.ok() && commit.error().IsExactly(kTxDone));
  }
  EXPECT_EQ(Value(*db, count), "2");

  Result<Tx> tx = db->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  // Adds two rows to the two already there, giving 4. A second Commit must report kTxDone, not
  // commit again.
  ASSERT_TRUE(tx->ExecBatch(ctx, good).ok());
  ASSERT_TRUE(tx->Commit(ctx).ok());
  EXPECT_EQ(Value(*db, count), "4");
  EXPECT_TRUE(tx->Commit(ctx).error().IsExactly(kTxDone));
}

TEST_F(PostgresTest, WaitsForAFreeConnectionNoLongerThanTheContext) {
  cfg_.max_open_conns = 1;
  std::shared_ptr<DB> db = Open();
  ASSERT_NE(db, nullptr);
  // The open transaction holds the only connection, so the next statement has to wait until its
  // context expires after 100 ms. Commit gives the connection back, and the last query can run.
  Result<Tx> tx = db->Begin(Context::Background());
  ASSERT_TRUE(tx.ok());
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
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          // Runs outside the lock; taking the lock first would run the statements one by one and
          // the pool would never be asked for several connections.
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
  // At least two backends shows that statements ran in parallel; at most three shows that the
  // limit held for eight threads.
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

}  // namespace
}  // namespace tarven::database
