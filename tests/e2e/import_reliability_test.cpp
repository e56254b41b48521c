// Imports through the real worker binary while its processes and servers misbehave: the worker
// killed at several points of a card and of a device import and started again, PostgreSQL
// restarted or frozen, Redis restarted, idle connections closed by the server, two device imports
// of the same cards on two workers. A private PostgreSQL cluster and a private redis-server of
// this binary take the disturbances; the shared S3 server holds the files. Every disturbed import
// must end exactly as an uninterrupted import of the same file into a database of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "database/pg_cluster.h"
#include "database/pg_test_db.h"
#include "e2e/process.h"
#include "e2e/test_storage.h"
#include "e2e/worker_env.h"
#include "redis/client.h"
#include "redis/redis_process.h"
#include "taskq/client.h"
#include "taskq/inspector.h"
#include "testing/schema_sql.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 50000;      // 50 batches
constexpr int kDeviceRows = 3000;  // 30 batches
const std::string kQueue = "default";

// A card file of every path a card can take: new, invalid, rejected by the parser, refused by the
// database (an MSISDN too long), existing (every 101st, set up beforehand) and repeated.
std::string CardFile() {
  std::string file = "iccid,msisdn\n";
  char iccid[32];
  for (int i = 1; i <= kCards; ++i) {
    const int card = i % 211 == 0 ? i - 100 : i;
    std::snprintf(iccid, sizeof iccid, "8986%016d", card);
    if (i % 997 == 0) {
      file += std::string(iccid) + "\n";
    } else if (i % 503 == 0) {
      file += "123,13800000000\n";
    } else if (i % 1499 == 0) {
      file += std::string(iccid) + "," + std::string(21, '9') + "\n";
    } else {
      file += std::string(iccid) + ",138" + std::to_string(10000000 + i) + "\n";
    }
  }
  return file;
}
const char* const kCardSetUp =
    "INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) SELECT 1, 1, "
    "'8986' || lpad(n::text, 16, '0'), '', 1 FROM generate_series(101, 50000, 101) n";

// A device file of every path a row can take: created with and without cards, failed for missing
// or bound cards, refused by the database (a number repeated within a batch), rejected by the
// parser. Its cards (all but every 7th) are set up beforehand.
std::string DeviceFile(const std::string& tag) {
  std::string file = "device_no,device_name,iccid_1,iccid_2\n";
  auto card = [](int n) { return "8987" + std::to_string(1000000000000000 + n); };
  for (int i = 1; i <= kDeviceRows; ++i) {
    const std::string device = "DEV-" + tag + "-" + std::to_string(i % 50 == 0 ? i - 1 : i);
    if (i % 97 == 0) {
      file += ",name,,\n";
    } else if (i % 13 == 0) {
      file += device + ",name," + card(i - 1) + ",\n";
    } else if (i % 11 == 0) {
      file += device + ",name,,\n";
    } else {
      file += device + ",name," + card(i) + "," + card(i + kDeviceRows) + "\n";
    }
  }
  return file;
}
const char* const kDeviceSetUp =
    "INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) SELECT 1, 1, "
    "'8987' || (1000000000000000 + n)::text, '', 1 FROM generate_series(1, 6000) n "
    "WHERE n % 7 <> 0";

struct ImportKind {
  std::string task_type;
  std::string job_table;
  std::string started;   // the log line of the take-up
  std::string finished;  // the log line of the end
};
const ImportKind kCardImport{"iot_card:import", "tb_iot_card_import_task",
                             "开始处理 IoT 卡导入任务", "IoT 卡导入任务完成"};
const ImportKind kDeviceImport{"device:import", "tb_device_import_task", "开始处理设备导入任务",
                               "设备导入任务完成"};

// A worker process on the private servers, with a directory (and log) of its own.
class Worker {
 public:
  Worker(std::map<std::string, std::string> env, const std::string& dir) : dir_(dir) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{TARVEN_WORKER_BIN},
                                              std::move(env), dir_);
  }
  bool Started() { return WaitForLog("Worker 服务器已启动", 30s); }
  bool WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) const {
    return WaitForFileContaining(dir_ + "/logs/app.log", "\"msg\":\"" + msg + "\"", timeout);
  }
  std::string Log() const { return ReadFile(dir_ + "/logs/app.log") + process_->Stderr(); }
  void Kill() {
    process_->Signal(SIGKILL);
    (void)process_->Wait(10s);
  }
  // SIGTERM; the exit status and how long the worker took to exit (none when it did not).
  std::optional<std::pair<ExitStatus, Clock::duration>> Stop(std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    process_->Signal(SIGTERM);
    std::optional<ExitStatus> status = process_->Wait(limit);
    if (!status) return std::nullopt;
    return std::pair{*status, Clock::now() - start};
  }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

class ImportReliabilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = PgCluster::Start().release();
    redis_ = RedisProcess::Start().release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete redis_;
    cluster_ = nullptr;
    redis_ = nullptr;
  }

  void SetUp() override {
    TARVEN_REQUIRE_S3();
    ASSERT_NE(cluster_, nullptr) << "the private cluster did not start";
    ASSERT_NE(redis_, nullptr) << "the private redis-server did not start";
    dir_ = MakeTempDir("import-reliability-");
    redis::Options options;
    options.address = redis_->address();
    redis_client_ = std::make_unique<redis::Client>(options);
    ASSERT_TRUE(redis_client_->Command(Ctx(), {"FLUSHALL"}).ok());
    client_ = std::make_unique<taskq::Client>(*redis_client_);
    inspector_ = std::make_unique<taskq::Inspector>(*redis_client_);
  }
  void TearDown() override {
    workers_.clear();
    if (HasFailure())
      std::cerr << "worker directories kept in " << dir_ << "\n";
    else
      std::filesystem::remove_all(dir_);
  }

  static Context Ctx() { return Context::Background().WithTimeout(30s); }

  // A fresh database of the private cluster with the schema, and `set_up` run in it.
  static std::string NewDatabase(const std::string& set_up = "") {
    static int databases = 0;
    const std::string name = "rel_" + RandomPrefix() + "_" + std::to_string(++databases);
    Run("postgres", "CREATE DATABASE " + name);
    Run(name, SchemaSql(std::filesystem::path(TARVEN_SOURCE_DIR) / "db/schema.sql"));
    if (!set_up.empty()) Run(name, set_up);
    return name;
  }
  // Runs `sql` (several statements may be given) in `dbname` on a connection of its own; the
  // first column of the first row of its last statement ("" for none).
  static std::string Run(const std::string& dbname, const std::string& sql) {
    std::vector<const char*> keys, values;
    const database::detail::ConnectParams params = cluster_->Params();
    for (const auto& [key, value] : params) {
      keys.push_back(key.c_str());
      values.push_back(key == "dbname" ? dbname.c_str() : value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdbParams(keys.data(), values.data(), 0), &PQfinish);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql.substr(0, 200) << ": " << PQerrorMessage(conn.get());
    if (status != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return "";
    return PQgetvalue(r.get(), 0, 0);
  }
  // The directory of the cluster's socket, its "host".
  static std::string SocketDir() {
    for (const auto& [key, value] : cluster_->Params()) {
      if (key == "host") return value;
    }
    return "";
  }

  // The worker's environment for `dbname`: the private servers, the shared S3 server, no
  // concurrency limits (killed workers would hold their places for the lease time).
  std::map<std::string, std::string> Env(const std::string& worker_dir, const std::string& dbname) {
    std::map<std::string, std::string> env = WorkerEnv(worker_dir, 0);
    for (const auto& [k, v] : StorageEnv())
      env[k] = v;
    env["TARVEN_REDIS_ADDRESS"] = "127.0.0.1";
    env["TARVEN_REDIS_PORT"] = std::to_string(redis_->port());
    env["TARVEN_DATABASE_HOST"] = SocketDir();
    env["TARVEN_DATABASE_PORT"] = "5432";
    env["TARVEN_DATABASE_USER"] = "tarven";
    env["TARVEN_DATABASE_PASSWORD"] = "unused";  // the private cluster trusts its socket
    env["TARVEN_DATABASE_DBNAME"] = dbname;
    env["TARVEN_QUEUE_LIMITS"] = "";
    return env;
  }
  Worker& StartWorker(const std::string& dbname,
                      const std::map<std::string, std::string>& overrides = {}) {
    const std::string worker_dir = dir_ + "/worker-" + std::to_string(++workers_started_);
    std::filesystem::create_directories(worker_dir);
    std::map<std::string, std::string> env = Env(worker_dir, dbname);
    for (const auto& [k, v] : overrides)
      env[k] = v;
    workers_.push_back(std::make_unique<Worker>(env, worker_dir));
    EXPECT_TRUE(workers_.back()->Started()) << workers_.back()->Log();
    return *workers_.back();
  }

  // A pending job of `kind` for the file under `key`, as the API service creates it.
  static std::string NewJob(const std::string& dbname, const ImportKind& kind,
                            const std::string& key) {
    const bool cards = &kind == &kCardImport;
    return Run(dbname, "INSERT INTO " + kind.job_table +
                           " (creator, updater, task_no, batch_no, storage_key, status" +
                           (cards ? ", carrier_id, carrier_type" : "") + ") VALUES (7, 7, 'REL-" +
                           RandomPrefix() + "', 'REL', '" + key + "', 1" +
                           (cards ? ", 31, 'CMCC'" : "") + ") RETURNING id");
  }
  std::string Enqueue(const ImportKind& kind, const std::string& job) {
    taskq::EnqueueOptions options;
    options.max_retry = 10;
    options.timeout = std::chrono::minutes(10);
    auto info = client_->Enqueue(Ctx(), kind.task_type, "{\"task_id\":" + job + "}", options);
    EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error().message());
    return info.ok() ? info->id : "";
  }

  static int StoredBatches(const std::string& dbname, const ImportKind& kind,
                           const std::string& job) {
    return std::stoi(Run(dbname, "SELECT count(*) FROM tb_import_run_batch WHERE job_table = '" +
                                     kind.job_table + "' AND job_id = " + job + " AND part = 1"));
  }
  static bool WaitForBatches(const std::string& dbname, const ImportKind& kind,
                             const std::string& job, int n) {
    for (auto until = Clock::now() + 120s; Clock::now() < until;) {
      if (StoredBatches(dbname, kind, job) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool WaitForEnd(const std::string& dbname, const ImportKind& kind, const std::string& job,
                         std::chrono::seconds limit = 180s) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (Run(dbname, "SELECT status FROM " + kind.job_table + " WHERE id = " + job) >= "3") {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // After the worker running the task was killed: its lease is made to look run out for a
  // minute (what recovery waits for), a new worker is started, whose recovery pass at start
  // moves the task to retry, and the task is run at once instead of after its retry delay.
  Worker& RestartAfterKill(const std::string& dbname, const std::string& task_id) {
    const auto stale = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() - 60s)
                           .count();
    EXPECT_TRUE(
        redis_client_
            ->Command(Ctx(), {"ZADD", "tq:{" + kQueue + "}:active", std::to_string(stale), task_id})
            .ok());
    Worker& worker = StartWorker(dbname);
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto task = inspector_->GetTask(Ctx(), kQueue, task_id);
      if (task.ok() && task->state == taskq::TaskState::kRetry) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(inspector_->RunNow(Ctx(), kQueue, task_id).ok());
    return worker;
  }

  // The job and the rows it wrote, as text that two databases can be compared by.
  static std::string Outcome(const std::string& dbname, const ImportKind& kind,
                             const std::string& job) {
    const bool cards = &kind == &kCardImport;
    std::string outcome =
        Run(dbname,
            "SELECT concat_ws(' ', status, total_count, success_count, skip_count, "
            "fail_count, error_message, md5(skipped_items::text), md5(failed_items::text)" +
                std::string(cards ? ", md5(card_list::text)" : "") + ") FROM " + kind.job_table +
                " WHERE id = " + job);
    outcome += "\n" + Run(dbname, cards ? "SELECT count(*) || ' ' || md5(string_agg(concat_ws(':', "
                                          "iccid, msisdn, carrier_id, batch_no, status), ',' "
                                          "ORDER BY iccid)) FROM tb_iot_card"
                                        : "SELECT count(*) || ' ' || md5(string_agg(concat_ws(':', "
                                          "d.device_no, d.device_name, b.slot_position, c.iccid), "
                                          "',' ORDER BY d.device_no, b.slot_position)) FROM "
                                          "tb_device d LEFT JOIN tb_device_sim_binding b ON "
                                          "b.device_id = d.id LEFT JOIN tb_iot_card c ON c.id = "
                                          "b.iot_card_id");
    outcome += "\nleft: " + Run(dbname,
                                "SELECT (SELECT count(*) FROM tb_import_run) + (SELECT count(*) "
                                "FROM tb_import_run_batch)");
    return outcome;
  }

  // The file of `kind` uploaded once for the binary, and the outcome of one uninterrupted import
  // of it into a database of its own.
  struct Reference {
    std::string key;
    std::string set_up;
    std::string outcome;
  };
  const Reference& ReferenceOf(const ImportKind& kind) {
    static std::map<const ImportKind*, Reference> references;
    auto it = references.find(&kind);
    if (it != references.end()) return it->second;
    const bool cards = &kind == &kCardImport;
    const std::string tag = RandomPrefix();
    Reference ref{"reliability/" + tag + (cards ? "/cards.csv" : "/devices.csv"),
                  cards ? kCardSetUp : kDeviceSetUp, ""};
    Upload(Ctx(), ref.key, cards ? CardFile() : DeviceFile(tag));
    const std::string db = NewDatabase(ref.set_up);
    const std::string job = NewJob(db, kind, ref.key);
    Worker& worker = StartWorker(db);
    Enqueue(kind, job);
    EXPECT_TRUE(WaitForEnd(db, kind, job)) << worker.Log();
    ref.outcome = Outcome(db, kind, job);
    EXPECT_EQ(ref.outcome.rfind(cards ? "3 50000 " : "3 3000 ", 0), 0u) << ref.outcome;
    workers_.clear();
    return references.emplace(&kind, std::move(ref)).first->second;
  }

  // Kills the worker of an import of `kind` at each point `kill_at` (the batches stored by then;
  // 0: as soon as the import has started), starting a new one each time, and compares the end
  // with the uninterrupted import.
  void KillAtEachPoint(const ImportKind& kind, const std::vector<int>& kill_at) {
    const Reference& ref = ReferenceOf(kind);
    const std::string db = NewDatabase(ref.set_up);
    const std::string job = NewJob(db, kind, ref.key);
    Worker* worker = &StartWorker(db);
    const std::string task = Enqueue(kind, job);
    for (int batches : kill_at) {
      SCOPED_TRACE("kill after " + std::to_string(batches) + " batches");
      if (batches == 0) {
        ASSERT_TRUE(worker->WaitForLog(kind.started, 60s)) << worker->Log();
      } else {
        ASSERT_TRUE(WaitForBatches(db, kind, job, batches)) << worker->Log();
      }
      worker->Kill();
      ASSERT_EQ(Run(db, "SELECT status FROM " + kind.job_table + " WHERE id = " + job), "2")
          << "the import ended before the kill";
      worker = &RestartAfterKill(db, task);
    }
    ASSERT_TRUE(WaitForEnd(db, kind, job)) << worker->Log();
    EXPECT_TRUE(worker->WaitForLog("继续处理中断的导入任务", 1s)) << worker->Log();
    EXPECT_EQ(Outcome(db, kind, job), ref.outcome);
  }

  static PgCluster* cluster_;
  static RedisProcess* redis_;
  std::string dir_;
  std::unique_ptr<redis::Client> redis_client_;
  std::unique_ptr<taskq::Client> client_;
  std::unique_ptr<taskq::Inspector> inspector_;
  std::vector<std::unique_ptr<Worker>> workers_;
  int workers_started_ = 0;
};

PgCluster* ImportReliabilityTest::cluster_ = nullptr;
RedisProcess* ImportReliabilityTest::redis_ = nullptr;

TEST_F(ImportReliabilityTest, ACardImportKilledAtSeveralPointsEndsAsIfUninterrupted) {
  KillAtEachPoint(kCardImport, {0, 15, 35});
}

TEST_F(ImportReliabilityTest, ADeviceImportKilledAtSeveralPointsEndsAsIfUninterrupted) {
  KillAtEachPoint(kDeviceImport, {3, 15});
}

TEST_F(ImportReliabilityTest, AnImportRidesOutAPostgreSQLRestart) {
  const Reference& ref = ReferenceOf(kCardImport);
  const std::string db = NewDatabase(ref.set_up);
  const std::string job = NewJob(db, kCardImport, ref.key);
  Worker& worker = StartWorker(db);
  Enqueue(kCardImport, job);
  ASSERT_TRUE(WaitForBatches(db, kCardImport, job, 10)) << worker.Log();
  ASSERT_TRUE(cluster_->Restart());
  ASSERT_TRUE(WaitForEnd(db, kCardImport, job)) << worker.Log();
  EXPECT_EQ(Outcome(db, kCardImport, job), ref.outcome);
  EXPECT_NE(worker.Log().find("\"msg\":\"导入任务数据库操作失败，稍后重试\""), std::string::npos)
      << "the restart was not noticed";
}

TEST_F(ImportReliabilityTest, AnImportRidesOutARedisRestart) {
  const Reference& ref = ReferenceOf(kCardImport);
  const std::string db = NewDatabase(ref.set_up);
  const std::string job = NewJob(db, kCardImport, ref.key);
  Worker& worker = StartWorker(db);
  const std::string task = Enqueue(kCardImport, job);
  ASSERT_TRUE(WaitForBatches(db, kCardImport, job, 10)) << worker.Log();
  ASSERT_TRUE(redis_->Restart());
  ASSERT_TRUE(WaitForEnd(db, kCardImport, job)) << worker.Log();
  EXPECT_EQ(Outcome(db, kCardImport, job), ref.outcome);
  EXPECT_EQ(worker.Log().find("继续处理中断的导入任务"), std::string::npos)
      << "the run was cut off";
}

// The server closes every session that sits idle for a second: the pool replaces them, and
// imports that arrive after a quiet spell neither fail nor are archived.
TEST_F(ImportReliabilityTest, IdleConnectionsClosedByTheServerFailNoImport) {
  const std::string tag = RandomPrefix();
  const std::string key = "reliability/" + tag + "/small.csv";
  Upload(Ctx(), key, "device_no\nDEV-" + tag + "-1\nDEV-" + tag + "-2\n");
  const std::string db = NewDatabase();
  Run(db, "ALTER DATABASE " + db + " SET idle_session_timeout = '1s'");
  Worker& worker = StartWorker(db);
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(2500ms);  // every pooled connection is closed meanwhile
    const std::string job = NewJob(db, kDeviceImport, key);
    Enqueue(kDeviceImport, job);
    ASSERT_TRUE(WaitForEnd(db, kDeviceImport, job, 30s)) << worker.Log();
    EXPECT_EQ(Run(db,
                  "SELECT status || ' ' || success_count || ' ' || skip_count FROM "
                  "tb_device_import_task WHERE id = " +
                      job),
              round == 0 ? "3 2 0" : "3 0 2");
  }
  EXPECT_EQ(worker.Log().find("获取导入任务失败"), std::string::npos) << worker.Log();
  EXPECT_NE(worker.Log().find("\"code\":\"57P05\""), std::string::npos)
      << "the server closed no idle session";
}

// PostgreSQL hangs (SIGSTOP on its processes) while an import runs, and the worker is told to
// stop: it exits within the shutdown wait plus the cancel grace and a little, and the next start
// finishes the import once the server is back.
TEST_F(ImportReliabilityTest, AWorkerStopsInBoundedTimeWhilePostgreSQLHangs) {
  const Reference& ref = ReferenceOf(kCardImport);
  const std::string db = NewDatabase(ref.set_up);
  const std::string job = NewJob(db, kCardImport, ref.key);
  Worker& first = StartWorker(db);
  Enqueue(kCardImport, job);
  ASSERT_TRUE(WaitForBatches(db, kCardImport, job, 5)) << first.Log();
  cluster_->Freeze();
  auto stopped = first.Stop(40s);
  cluster_->Thaw();
  ASSERT_TRUE(stopped.has_value()) << "the worker did not exit within 40 s";
  EXPECT_EQ(stopped->first.code, 0) << first.Log();
  EXPECT_LT(stopped->second, 16s) << first.Log();
  std::cout << "the worker stopped " << std::chrono::duration<double>(stopped->second).count()
            << " s after SIGTERM while PostgreSQL hung\n";

  Worker& second = StartWorker(db);
  ASSERT_TRUE(WaitForEnd(db, kCardImport, job)) << second.Log();
  EXPECT_EQ(Outcome(db, kCardImport, job), ref.outcome);
}

// Two device imports whose files list the same cards, on two workers at once: no card is bound
// twice; every card is bound once, and the rows that came second report it bound.
TEST_F(ImportReliabilityTest, TwoDeviceImportsOfTheSameCardsOnTwoWorkersBindEachCardOnce) {
  constexpr int kRows = 2000;
  const std::string tag = RandomPrefix();
  std::string one = "device_no,iccid_1,iccid_2\n", two = one;
  auto card = [](int n) { return "8988" + std::to_string(1000000000000000 + n); };
  for (int i = 1; i <= kRows; ++i) {
    one += "A-" + tag + "-" + std::to_string(i) + "," + card(i) + "," + card(i + kRows) + "\n";
    two += "B-" + tag + "-" + std::to_string(i) + "," + card(i + kRows) + "," + card(i) + "\n";
  }
  Upload(Ctx(), "reliability/" + tag + "/one.csv", one);
  Upload(Ctx(), "reliability/" + tag + "/two.csv", two);
  const std::string db = NewDatabase(
      "INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) SELECT 1, 1, "
      "'8988' || (1000000000000000 + n)::text, '', 1 FROM generate_series(1, 4000) n");
  const std::string job_one = NewJob(db, kDeviceImport, "reliability/" + tag + "/one.csv");
  const std::string job_two = NewJob(db, kDeviceImport, "reliability/" + tag + "/two.csv");
  // One slot each, so that each worker takes one of the two tasks.
  Worker& a = StartWorker(db, {{"TARVEN_QUEUE_CONCURRENCY", "1"}});
  Enqueue(kDeviceImport, job_one);
  ASSERT_TRUE(a.WaitForLog(kDeviceImport.started, 30s)) << a.Log();
  Worker& b = StartWorker(db, {{"TARVEN_QUEUE_CONCURRENCY", "1"}});
  Enqueue(kDeviceImport, job_two);
  ASSERT_TRUE(WaitForEnd(db, kDeviceImport, job_one)) << a.Log();
  ASSERT_TRUE(WaitForEnd(db, kDeviceImport, job_two)) << b.Log();
  EXPECT_TRUE(b.WaitForLog(kDeviceImport.finished, 1s)) << "the second import ran elsewhere";

  EXPECT_EQ(Run(db,
                "SELECT count(*) FROM (SELECT iot_card_id FROM tb_device_sim_binding WHERE "
                "bind_status = 1 GROUP BY 1 HAVING count(*) > 1) twice"),
            "0");
  EXPECT_EQ(Run(db,
                "SELECT count(DISTINCT iot_card_id) || ' ' || count(*) FROM "
                "tb_device_sim_binding"),
            "4000 4000");
  EXPECT_EQ(Run(db,
                "SELECT count(*) FROM tb_device_import_task t, "
                "jsonb_array_elements(t.failed_items) e WHERE t.id IN (" +
                    job_one + ", " + job_two + ") AND e->>'reason' NOT LIKE '%已绑定%'"),
            "0");
  EXPECT_EQ(Run(db,
                "SELECT sum(success_count + fail_count) FROM tb_device_import_task WHERE "
                "id IN (" +
                    job_one + ", " + job_two + ")"),
            std::to_string(2 * kRows));
  // They ran at the same time: the second began before the first was done.
  EXPECT_EQ(Run(db, "SELECT (SELECT started_at FROM tb_device_import_task WHERE id = " + job_two +
                        ") < (SELECT completed_at FROM tb_device_import_task WHERE id = " +
                        job_one + ")"),
            "t");
}

}  // namespace
}  // namespace tarven::testing
