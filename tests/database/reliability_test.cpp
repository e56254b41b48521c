// The data layer while its server restarts, hangs, or loses a connection at the commit, on a
// private cluster (the shared test server must not be disturbed).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "database/db.h"
#include "database/errors.h"
#include "database/log_capture.h"
#include "database/pg_cluster.h"
#include "database/pg_test_db.h"

namespace tarven::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CapturedLog;
using testing::FirstColumn;
using testing::PgCluster;

// Commits that wait, so that their connection can be ended there: the cluster has a synchronous
// standby that never comes (a commit that asks for it waits after committing locally), and a
// deferred trigger that sleeps (a commit of a value starting with "slow" waits before
// committing).
const std::vector<std::string> kClusterSettings = {"synchronous_standby_names=nobody",
                                                   "synchronous_commit=local"};
const char* const kSchema[] = {
    "CREATE TABLE items (v text PRIMARY KEY)",
    "CREATE FUNCTION sleep_if_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF NEW.v LIKE 'slow%' THEN PERFORM pg_sleep(30); END IF; RETURN NULL; END $$",
    "CREATE CONSTRAINT TRIGGER sleep_if_slow AFTER INSERT ON items DEFERRABLE INITIALLY DEFERRED "
    "FOR EACH ROW EXECUTE FUNCTION sleep_if_slow()",
};
const Statement kWaitForStandby{"SELECT set_config('synchronous_commit', 'on', true)", {}};
const std::string kSettled = "PostgreSQL 提交结果已查明";

// Waits until the server answers again (after a crash it restarts and recovers first); the
// refusals meanwhile ("the database system is in recovery mode") are transient.
bool WaitUntilAnswering(DB& db) {
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    Status s = db.Ping(Context::Background());
    if (s.ok()) return true;
    EXPECT_TRUE(IsTransient(s.error())) << s.error().message();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class ReliabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = PgCluster::Start(kClusterSettings).release();
    if (cluster_ == nullptr) return;
    DB admin(cluster_->Params(), {}, Silent());
    for (const char* sql : kSchema) {
      Result<Rows> r = admin.Exec(Context::Background(), Statement{sql, {}});
      if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(cluster_, nullptr) << "the private cluster did not start"; }

  static ormLogger Silent() { return ormLogger(logger::Logger(), 100ms, true, LogLevel::kSilent); }
  std::unique_ptr<DB> Open(DB::PoolLimits limits = {.max_open = 1, .max_idle = 1},
                           const std::string& options = "") {
    return std::make_unique<DB>(cluster_->Params(options), limits,
                                ormLogger(capture_.log, 100ms, true, LogLevel::kInfo));
  }
  // The entries of the server's notices with SQLSTATE `code`.
  std::vector<nlohmann::json> Notices(const std::string& code) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : capture_.sink->WithMessage("PostgreSQL 服务器消息")) {
      if (e["code"] == code) out.push_back(e);
    }
    return out;
  }

  static PgCluster* cluster_;
  CapturedLog capture_;
};

PgCluster* ReliabilityTest::cluster_ = nullptr;

// One use of the handle: a read, a write outside a transaction, a transaction.
struct Operation {
  const char* name;
  std::function<Status(DB&, const std::string& value)> run;
};

template <class T>
Status StatusOf(const Result<T>& r) {
  return r.ok() ? Ok() : Status(r.error());
}

const Operation kOperations[] = {
    {"read",
     [](DB& db, const std::string&) {
       return StatusOf(db.Exec(Context::Background(), Statement{"SELECT count(*) FROM items", {}}));
     }},
    {"write",
     [](DB& db, const std::string& value) {
       const Statement insert{"INSERT INTO items (v) VALUES ($1)", {Arg::Text(value)}};
       return StatusOf(db.Exec(Context::Background(), insert));
     }},
    {"transaction",
     [](DB& db, const std::string& value) -> Status {
       const Context ctx = Context::Background();
       Result<Tx> tx = db.Begin(ctx);
       if (!tx.ok()) return tx.error();
       const Statement insert{"INSERT INTO items (v) VALUES ($1)", {Arg::Text(value)}};
       if (Status s = StatusOf(tx->Exec(ctx, insert)); !s.ok()) return s;
       return tx->Commit(ctx);
     }},
};

TEST_F(ReliabilityTest, ServerRestartBetweenStatementsFailsNone) {
  std::unique_ptr<DB> db = Open({.max_open = 2, .max_idle = 2});
  int n = 0;
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    const std::string prefix = std::string("restart-") + op.name + "-";
    Status before = op.run(*db, prefix + std::to_string(++n));
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_TRUE(cluster_->Restart());
    Status after = op.run(*db, prefix + std::to_string(++n));
    EXPECT_TRUE(after.ok()) << after.error().message();
  }
  // The server's reason for closing the idle connections reached the log.
  EXPECT_FALSE(Notices("57P01").empty());
}

TEST_F(ReliabilityTest, HungServerAndEndedContextReturnWithinTheCancelGrace) {
  constexpr auto kGrace = 300ms;
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "transaction" : "statement");
    std::unique_ptr<DB> db = Open({.max_open = 1, .max_idle = 1, .cancel_grace = kGrace});
    ASSERT_TRUE(db->Ping(Context::Background()).ok());
    std::optional<Tx> tx;
    if (in_transaction) {
      Result<Tx> begun = db->Begin(Context::Background());
      ASSERT_TRUE(begun.ok());
      tx.emplace(std::move(*begun));
    }
    auto [ctx, cancel] = Context::Background().WithCancel();
    Clock::time_point cancelled_at;
    std::jthread freezer([&, cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cluster_->Freeze();
      std::this_thread::sleep_for(100ms);
      cancelled_at = Clock::now();
      cancel();
    });
    const Statement sleep{"SELECT pg_sleep(5)", {}};
    Result<Rows> r = tx ? tx->Exec(ctx, sleep) : db->Exec(ctx, sleep);
    const auto returned_at = Clock::now();
    freezer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsExactly(kContextCanceled)) << r.error().message();
    EXPECT_LT(returned_at - cancelled_at, kGrace + 500ms);
    // The given-up connection is closed, not asked to roll back on a server that cannot answer.
    const auto ending = Clock::now();
    tx.reset();
    EXPECT_LT(Clock::now() - ending, 100ms);
    EXPECT_FALSE(capture_.sink->WithMessage("取消 PostgreSQL 语句失败，连接已放弃").empty());
    cluster_->Thaw();
    EXPECT_TRUE(db->Ping(Context::Background().WithTimeout(5s)).ok());
  }
}

TEST_F(ReliabilityTest, CommitWhoseConnectionEndsIsNeitherGuessedNorRepeated) {
  enum class Want { kCommitted, kNotCommitted, kUnknown };
  struct Case {
    const char* name;
    bool in_transaction;
    const char* value;       // "slow..." waits before the commit, anything else after it
    const char* wait_event;  // where the backend waits when its connection is ended
    bool crash;              // the backend is killed (no answer at all), else terminated
    Want want;
    bool settled;  // the outcome was learned by asking the server
  };
  const Case cases[] = {
      {"transaction committed, waiting for a standby", true, "standby-tx", "SyncRep", false,
       Want::kCommitted, true},
      {"write committed, waiting for a standby", false, "standby-write", "SyncRep", false,
       Want::kCommitted, true},
      {"transaction terminated in its commit", true, "slow-tx", "PgSleep", false,
       Want::kNotCommitted, false},
      {"write terminated in its commit", false, "slow-write", "PgSleep", false, Want::kNotCommitted,
       false},
      {"transaction whose server crashed in its commit", true, "slow-crash-tx", "PgSleep", true,
       Want::kNotCommitted, true},
      {"write whose server crashed in its commit", false, "slow-crash-write", "PgSleep", true,
       Want::kNotCommitted, true},
      // After a crash its id could answer for another transaction.
      {"transaction committed, then the server crashed", true, "standby-crash-tx", "SyncRep", true,
       Want::kUnknown, false},
  };
  std::unique_ptr<DB> admin = Open({.max_open = 2, .max_idle = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string writer_name = std::string("writer-") + c.value;
    std::unique_ptr<DB> db =
        Open({.max_open = 1, .max_idle = 1}, "-c application_name=" + writer_name);
    std::vector<Statement> statements = {
        Statement{"INSERT INTO items (v) VALUES ($1) RETURNING v", {Arg::Text(c.value)}}};
    if (std::string_view(c.wait_event) == "SyncRep") {
      statements.insert(statements.begin(), kWaitForStandby);
    }
    const size_t settled_before = capture_.sink->WithMessage(kSettled).size();
    std::optional<Status> outcome;
    std::string returned;
    std::jthread writer([&] {
      const Context ctx = Context::Background().WithTimeout(20s);
      if (c.in_transaction) {
        Result<Tx> tx = db->Begin(ctx);
        Result<std::vector<Rows>> rows = tx.ok() ? tx->ExecBatch(ctx, statements) : tx.error();
        outcome = rows.ok() ? tx->Commit(ctx) : StatusOf(rows);
        return;
      }
      Result<std::vector<Rows>> rows = db->ExecBatch(ctx, statements);
      outcome = StatusOf(rows);
      if (rows.ok()) returned = std::string(rows->back().Text(0, 0));
    });
    // End the writer's connection while its backend waits in the commit.
    std::vector<std::string> pid;
    for (auto until = Clock::now() + 10s; pid.empty() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      pid = FirstColumn(*admin, Context::Background(),
                        "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND "
                        "wait_event = $2",
                        {Arg::Text(writer_name), Arg::Text(c.wait_event)});
    }
    ASSERT_EQ(pid.size(), 1u);
    if (c.crash) {
      ASSERT_EQ(kill(std::stoi(pid[0]), SIGKILL), 0);
    } else {
      FirstColumn(*admin, Context::Background(), "SELECT pg_terminate_backend($1::int)",
                  {Arg::Text(pid[0])});
    }
    writer.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(WaitUntilAnswering(*admin));
    const auto stored =
        FirstColumn(*admin, Context::Background(), "SELECT count(*) FROM items WHERE v = $1",
                    {Arg::Text(c.value)});
    const bool stored_wanted = std::string_view(c.wait_event) == "SyncRep";
    EXPECT_EQ(stored, std::vector<std::string>{stored_wanted ? "1" : "0"});
    switch (c.want) {
      case Want::kCommitted:
        EXPECT_TRUE(outcome->ok()) << outcome->error().message();
        if (!c.in_transaction) {
          EXPECT_EQ(returned, c.value);
        }
        break;
      case Want::kNotCommitted:
        ASSERT_FALSE(outcome->ok());
        EXPECT_TRUE(IsTransient(outcome->error())) << outcome->error().message();
        break;
      case Want::kUnknown:
        ASSERT_FALSE(outcome->ok());
        EXPECT_TRUE(outcome->error().Is(kCommitUnknown)) << outcome->error().message();
        EXPECT_FALSE(IsTransient(outcome->error()));
        EXPECT_EQ(capture_.sink->WithMessage("PostgreSQL 提交结果未知").size(), 1u);
        break;
    }
    const auto settled = capture_.sink->WithMessage(kSettled);
    if (c.settled) {
      ASSERT_EQ(settled.size(), settled_before + 1);
      EXPECT_EQ(settled.back()["committed"], c.want == Want::kCommitted);
    } else {
      EXPECT_EQ(settled.size(), settled_before);
    }
  }
}

}  // namespace
}  // namespace tarven::database
