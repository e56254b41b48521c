#include "task/iot_card_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/statement.h"
#include "store/import_run_store.h"
#include "store/iot_card_import_task_store.h"
#include "store/iot_card_store.h"
#include "task/import_common.h"
#include "task/import_fixture.h"
#include "taskq/handler.h"

namespace tarven::task {
namespace {

using database::Arg;
using testing::LogCapture;

class IotCardImportTest : public testing::ImportTest {
 protected:
  std::shared_ptr<IotCardImportHandler> Handler(std::shared_ptr<storage::Service> storage,
                                                ImportRowsObserver rows = {},
                                                ImportRunOptions options = {}) {
    return NewIotCardImportHandler(db_, nullptr, store::NewIotCardImportTaskStore(*db_, nullptr),
                                   store::NewIotCardStore(*db_, nullptr), std::move(storage),
                                   log_.logger(), std::move(rows), options);
  }
  std::shared_ptr<IotCardImportHandler> Handler() { return Handler(storage_); }

  // A job as the API service creates it: pending, with the key of its uploaded file.
  uint64_t CreateJob(const std::string& key, const std::string& carrier_type = "CMCC",
                     int status = 1) {
    return std::stoull(SqlValue(
        "INSERT INTO tb_iot_card_import_task (creator, updater, task_no, status, carrier_id, "
        "carrier_type, batch_no, storage_key) VALUES (7, 7, $1, $2, 31, $3, $4, $5) RETURNING id",
        {Arg::Text(NextTaskNo()), Arg::Int(status), Arg::Text(carrier_type),
         Arg::Text("B-" + prefix_), Arg::Text(key)}));
  }

  Status Run(IotCardImportHandler& handler, uint64_t id, const Context& ctx) {
    return handler.HandleIotCardImport(
        ctx, testing::MakeTask("iot_card:import", R"({"task_id":)" + std::to_string(id) + "}",
                               "queue-task-1"));
  }
  Status Run(IotCardImportHandler& handler, uint64_t id) { return Run(handler, id, ctx_); }

  model::IotCardImportTask Job(uint64_t id) {
    auto job = store::NewIotCardImportTaskStore(*db_, nullptr).GetByID(ctx_, id);
    EXPECT_TRUE(job.ok()) << job.error().message();
    // A failed read is already recorded above; the empty job lets the caller's checks run on
    // without touching a missing value.
    return job.ok() ? *job : model::IotCardImportTask{};
  }

  // A 20-character ICCID of this test (19 characters for CTCC).
  std::string Iccid(int n, size_t length = 20) { return IccidOf(prefix_, n, length); }
  static std::string IccidOf(const std::string& prefix, int n, size_t length = 20) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020d", n);
    return prefix + std::string(digits).substr(20 - (length - prefix.size()));
  }
  static std::string Msisdn(int n) { return "138" + std::to_string(10000000 + n); }

  std::string CardFile(int count, const std::string& header = "iccid,msisdn\n") {
    std::string file = header;
    for (int i = 1; i <= count; ++i)
      file += Iccid(i) + "," + Msisdn(i) + "\n";
    return file;
  }

  // Counts soft-deleted cards too, as the query does not look at deleted_at.
  int CardsOfTest() {
    return std::stoi(SqlValue("SELECT count(*) FROM tb_iot_card WHERE iccid LIKE $1",
                              {Arg::Text(prefix_ + "%")}));
  }

  void InsertCard(const std::string& iccid) {
    Sql("INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) "
        "VALUES (1, 1, $1, '', 1)",
        {Arg::Text(iccid)});
  }
};

using Item = model::ImportResultItem;

// Compares the items in order, so the handler must report them in file order. An ASSERT here
// leaves only this function: after a wrong size the calling test still goes on with its next
// checks.
void ExpectItems(const model::ImportResultItems& got, const std::vector<Item>& want) {
  ASSERT_TRUE(got.items.has_value());
  ASSERT_EQ(got.items->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Item& g = (*got.items)[i];
    EXPECT_EQ(g.line, want[i].line) << "item " << i;
    EXPECT_EQ(g.iccid, want[i].iccid) << "item " << i;
    EXPECT_EQ(g.msisdn, want[i].msisdn) << "item " << i;
    EXPECT_EQ(g.reason, want[i].reason) << "item " << i;
  }
}

// The header starts with a byte-order mark, as spreadsheet programs save it: it is still a
// header, so the file holds exactly 2500 cards, which go in as three batches.
TEST_F(IotCardImportTest, ImportsAFileOfNewCardsInBatches) {
  const uint64_t id = CreateJob(Upload("cards.csv", CardFile(2500, "\xEF\xBB\xBFICCID,MSISDN\n")));
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.total_count, 2500);
  EXPECT_EQ(job.success_count, 2500);
  EXPECT_EQ(job.skip_count, 0);
  EXPECT_EQ(job.fail_count, 0);
  EXPECT_TRUE(job.started_at.has_value());
  EXPECT_TRUE(job.completed_at.has_value());
  EXPECT_EQ(job.error_message, "");
  ASSERT_TRUE(job.card_list.items.has_value());
  // Must stop the test on a wrong size, because front and back below need a list that is not
  // empty.
  ASSERT_EQ(job.card_list.items->size(), 2500u);
  EXPECT_EQ(job.card_list.items->front().iccid, Iccid(1));
  EXPECT_EQ(job.card_list.items->back().msisdn, Msisdn(2500));
  // Empty lists must be stored as empty arrays: if either column were NULL, the joined text would
  // be NULL as well.
  EXPECT_EQ(SqlValue("SELECT skipped_items::text || failed_items::text FROM "
                     "tb_iot_card_import_task WHERE id = $1",
                     {Arg::Int(static_cast<int64_t>(id))}),
            "[][]");

  EXPECT_EQ(CardsOfTest(), 2500);
  // concat_ws leaves out NULL values but keeps empty strings. That is why shop_id is tested with
  // IS NULL, which prints t, and why the empty card_type still leaves a bar at the end.
  EXPECT_EQ(Sql("SELECT concat_ws('|', msisdn, carrier_id, batch_no, status, card_category, "
                "creator, updater, shop_id IS NULL, enable_polling, card_type) "
                "FROM tb_iot_card WHERE iccid = $1",
                {Arg::Text(Iccid(1777))}),
            (std::vector<std::string>{Msisdn(1777) + "|31|B-" + prefix_ + "|1|normal|7|7|t|t|"}));
  EXPECT_TRUE(LeftoverTempFiles().empty());

  auto started = log_.Entries("开始处理 IoT 卡导入任务");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(started[0]),
            (std::vector<std::string>{"task_id", "task_no", "storage_key"}));
  EXPECT_EQ(started[0]["task_id"], id);
  auto done = log_.Entries("IoT 卡导入任务完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(done[0]),
            (std::vector<std::string>{"task_id", "success_count", "skip_count", "fail_count"}));
  EXPECT_EQ(done[0]["success_count"], 2500);
}

TEST_F(IotCardImportTest, SkipsCardsThatExistAndReportsInvalidOnes) {
  InsertCard(Iccid(2));
  InsertCard(Iccid(4));
  // A soft-deleted card does not count as existing.
  Sql("INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id, deleted_at) "
      "VALUES (1, 1, $1, '', 1, now())",
      {Arg::Text(Iccid(3))});
  const std::string file = "iccid,msisdn\n" + Iccid(1) + "," + Msisdn(1) + "\n" + Iccid(2) + "," +
                           Msisdn(2) + "\n" + Iccid(3) + "," + Msisdn(3) + "\n" + Iccid(4) + "," +
                           Msisdn(4) + "\nBAD-ICCID,13800000000\n" + Iccid(6) + "\n";
  const uint64_t id = CreateJob(Upload("cards.csv", file));
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  // The record without an MSISDN fails with its record number, ahead of the cards that failed.
  EXPECT_EQ(Counts(job), "3 6 2 2 2");
  ExpectItems(job.skipped_items,
              {{2, Iccid(2), Msisdn(2), "ICCID 已存在"}, {4, Iccid(4), Msisdn(4), "ICCID 已存在"}});
  ExpectItems(job.failed_items, {{7, Iccid(6), "", "列数不足：缺少 MSISDN 列"},
                                 {5, "BAD-ICCID", "13800000000", "ICCID 只能包含字母和数字"}});
  EXPECT_EQ(CardsOfTest(), 5);  // two new ones beside the three set up
}

TEST_F(IotCardImportTest, ChecksICCIDLengthsAgainstTheCarrierType) {
  // This file has no header, so its first line is already a card. The 20-character ICCID in the
  // middle would be right for the default carrier type and is wrong for CTCC.
  const std::string file = Iccid(1, 19) + "," + Msisdn(1) + "\n" + Iccid(2, 20) + "," + Msisdn(2) +
                           "\n" + Iccid(3, 19) + "," + Msisdn(3) + "\n";
  const uint64_t id = CreateJob(Upload("ctcc.csv", file), "CTCC");
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  // One failed card does not fail the job as long as others succeed.
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.success_count, 2);
  ExpectItems(job.failed_items, {{2, Iccid(2, 20), Msisdn(2), "电信 ICCID 必须为 19 位"}});
}

TEST_F(IotCardImportTest, AJobWhoseCardsAllFailEndsFailed) {
  // One character too few and one too many for the default carrier type, which needs exactly 20.
  const uint64_t id = CreateJob(Upload("bad.csv", Iccid(1, 19) + ",1\n" + Iccid(2, 21) + ",2\n"));
  // The handler still returns success: the file was processed to its end, and the failure is
  // recorded in the job row only. A job whose file cannot be used returns an error instead.
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 4);
  EXPECT_EQ(job.error_message, "所有导入均失败");
  EXPECT_EQ(job.fail_count, 2);
  EXPECT_EQ(job.success_count, 0);
  ExpectItems(job.failed_items, {{1, Iccid(1, 19), "1", "该运营商 ICCID 必须为 20 位"},
                                 {2, Iccid(2, 21), "2", "该运营商 ICCID 必须为 20 位"}});
  EXPECT_TRUE(job.completed_at.has_value());
}

// A card repeating an earlier card of the file is skipped with its own line and MSISDN, whether
// the earlier one is in its batch (lines 1 and 3) or in an earlier batch (lines 5 and 1200).
TEST_F(IotCardImportTest, AnICCIDRepeatedInTheFileIsSkipped) {
  std::string file;
  for (int line = 1; line <= 1300; ++line) {
    const int card = line == 3 ? 1 : line == 1200 ? 5 : line;
    file += Iccid(card) + "," + Msisdn(line) + "\n";
  }
  const uint64_t id = CreateJob(Upload("dups.csv", file));
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.success_count, 1298);
  ExpectItems(job.skipped_items, {{3, Iccid(1), Msisdn(3), "ICCID 已存在"},
                                  {1200, Iccid(5), Msisdn(1200), "ICCID 已存在"}});
  EXPECT_EQ(job.fail_count, 0);
  EXPECT_EQ(CardsOfTest(), 1298);
  EXPECT_EQ(SqlValue("SELECT msisdn FROM tb_iot_card WHERE iccid = $1 AND deleted_at IS NULL",
                     {Arg::Text(Iccid(1))}),
            Msisdn(1));
}

// The database refuses one card of a batch (its MSISDN is too long for the column): only that
// card fails, and the rest of the batch, before and after it, goes in. The statements refused on
// the way are logged at Debug, with their SQL cut short; the batch's failure once at Error.
TEST_F(IotCardImportTest, OnlyTheCardsTheDatabaseRefusesFail) {
  Result<std::shared_ptr<database::DB>> logged =
      database::InitPostgreSQL(testing::TestDatabaseConfig(), log_.logger());
  ASSERT_TRUE(logged.ok()) << logged.error().message();
  db_ = *logged;
  const std::string tooLong(21, '9');
  std::string file;
  for (int i = 1; i <= 250; ++i) {
    file += Iccid(i) + "," + (i == 137 ? tooLong : Msisdn(i)) + "\n";
  }
  const uint64_t id = CreateJob(Upload("long.csv", file));
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.success_count, 249);
  ExpectItems(job.failed_items, {{137, Iccid(137), tooLong, "数据库写入失败"}});
  EXPECT_EQ(CardsOfTest(), 249);
  auto failed = log_.Entries("批量创建 IoT 卡失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(failed[0]), (std::vector<std::string>{"error", "batch_size"}));
  EXPECT_EQ(failed[0]["batch_size"], 250);
  const auto refused = log_.Entries("SQL 查询失败");
  ASSERT_FALSE(refused.empty());
  for (const auto& e : refused) {
    EXPECT_TRUE(LogCapture::HasLevel(e, logger::Level::kDebug)) << e.dump();
    EXPECT_LE(e["sql"].get<std::string>().size(), database::kLogSqlLimit + 32);
  }
  EXPECT_NE(refused.front()["sql"].get<std::string>().find(" bytes)"), std::string::npos);
  size_t errors = 0;
  for (const auto& e : log_.Entries())
    errors += LogCapture::HasLevel(e, logger::Level::kError) ? 1 : 0;
  EXPECT_EQ(errors, 1u);
}

// Batches whose cards the database refuses one by one (MSISDNs too long for the column), beside
// a batch it takes whole: every refused card fails on its own line, in line order, and every
// other card goes in.
TEST_F(IotCardImportTest, ABatchRefusedCardByCardFailsEachRefusedCardAlone) {
  const std::string tooLong(21, '9');
  struct Case {
    const char* name;
    std::function<bool(int)> refused;  // by line, for the second batch (lines 1001 to 2000)
  };
  const Case cases[] = {
      {"every card", [](int) { return true; }},
      {"every second card", [](int line) { return line % 2 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM tb_iot_card WHERE iccid LIKE $1", {Arg::Text(prefix_ + "%")});
    std::string file;
    std::vector<Item> want;
    for (int i = 1; i <= 2500; ++i) {
      const bool refused = i > 1000 && i <= 2000 && c.refused(i);
      file += Iccid(i) + "," + (refused ? tooLong : Msisdn(i)) + "\n";
      if (refused) want.push_back({i, Iccid(i), tooLong, "数据库写入失败"});
    }
    const uint64_t id = CreateJob(Upload("refused.csv", file));
    ASSERT_TRUE(Run(*Handler(), id).ok());

    model::IotCardImportTask job = Job(id);
    EXPECT_EQ(job.status, 3);
    EXPECT_EQ(job.success_count, 2500 - static_cast<int>(want.size()));
    EXPECT_EQ(job.fail_count, static_cast<int>(want.size()));
    ExpectItems(job.failed_items, want);
    EXPECT_EQ(CardsOfTest(), 2500 - static_cast<int>(want.size()));
  }
}

// Another writer inserts a card of the file after the batch's existence query found it missing
// and before the batch's insert: the insert waits for that writer. When it commits, the card is
// the other writer's and fails here with "数据库写入失败"; when it rolls back, the card is
// imported. Either way every other card of the batch goes in and nothing is there twice.
TEST_F(IotCardImportTest, ACardInsertedMeanwhileByAnotherWriterIsNotInsertedTwice) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "the other writer commits" : "the other writer rolls back");
    Sql("DELETE FROM tb_iot_card WHERE iccid LIKE $1", {Arg::Text(prefix_ + "%")});
    const uint64_t id = CreateJob(Upload("cards.csv", CardFile(2500)));
    Result<database::Tx> other = db_->Begin(ctx_);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other
                    ->Exec(ctx_, database::Statement{"INSERT INTO tb_iot_card (creator, updater, "
                                                     "iccid, card_type, carrier_id, batch_no) "
                                                     "VALUES (1, 1, $1, '', 1, 'OTHER')",
                                                     {Arg::Text(Iccid(1500))}})
                    .ok());
    Status ran;
    std::thread import([&] { ran = Run(*Handler(), id); });
    // The import's insert of that batch waits on the other writer's uncommitted row.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = SqlValue(
                    "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                    "AND query LIKE 'INSERT INTO tb_iot_card %'") != "0";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    ASSERT_TRUE((commit ? other->Commit(ctx_) : other->Rollback(ctx_)).ok());
    import.join();
    ASSERT_TRUE(ran.ok()) << ran.error().message();

    model::IotCardImportTask job = Job(id);
    EXPECT_EQ(job.status, 3);
    EXPECT_EQ(CardsOfTest(), 2500);
    EXPECT_EQ(SqlValue("SELECT count(*) FROM tb_iot_card WHERE iccid = $1 AND deleted_at IS NULL",
                       {Arg::Text(Iccid(1500))}),
              "1");
    if (commit) {
      EXPECT_EQ(Counts(job), "3 2500 2499 0 1");
      ExpectItems(job.failed_items, {{1500, Iccid(1500), Msisdn(1500), "数据库写入失败"}});
      EXPECT_EQ(
          SqlValue("SELECT batch_no FROM tb_iot_card WHERE iccid = $1", {Arg::Text(Iccid(1500))}),
          "OTHER");
    } else {
      EXPECT_EQ(Counts(job), "3 2500 2500 0 0");
      ExpectItems(job.failed_items, {});
    }
  }
}

TEST_F(IotCardImportTest, AJobThatIsNotPendingIsLeftAlone) {
  // The file itself is good, so the status alone must keep its three cards out.
  const uint64_t id = CreateJob(Upload("cards.csv", CardFile(3)), "CMCC", 3);
  ASSERT_TRUE(Run(*Handler(), id).ok());

  auto skipped = log_.Entries("导入任务已处理，跳过");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(skipped[0]), (std::vector<std::string>{"task_id", "status"}));
  EXPECT_EQ(skipped[0]["status"], 3);
  model::IotCardImportTask job = Job(id);
  EXPECT_FALSE(job.started_at.has_value());
  // A list that is absent and one that is empty both pass.
  EXPECT_FALSE(job.card_list.items.has_value() && !job.card_list.items->empty());
  EXPECT_EQ(CardsOfTest(), 0);
}

// Two deliveries of the same task at once: exactly one of them imports the file.
TEST_F(IotCardImportTest, TheSameTaskDeliveredTwiceAtOnceImportsOnce) {
  const uint64_t id = CreateJob(Upload("cards.csv", CardFile(1500)));
  auto handler = Handler();
  // The threads share one handler but write to separate results, which are read only after both
  // joins.
  Status first, second;
  std::thread a([&] { first = Run(*handler, id); });
  std::thread b([&] { second = Run(*handler, id); });
  a.join();
  b.join();

  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  // Whichever thread comes first claims the job; the other finds it no longer pending, logs the
  // skip and also returns success. This holds whether the loser arrives during the import or after
  // it.
  EXPECT_EQ(log_.Entries("开始处理 IoT 卡导入任务").size(), 1u);
  EXPECT_EQ(log_.Entries("导入任务已处理，跳过").size(), 1u);
  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 3);
  EXPECT_EQ(job.success_count, 1500);
  EXPECT_EQ(job.fail_count, 0);
  EXPECT_EQ(CardsOfTest(), 1500);
}

// Jobs whose file cannot be used fail with the reason as their message, and the task is given up.
TEST_F(IotCardImportTest, AJobWithoutAUsableFileFails) {
  struct Case {
    const char* name;
    bool with_storage;
    std::string key;
    std::string error;
  };
  const std::string missing = "import-test/" + prefix_ + "/missing.csv";
  // The uploads run while this table is built, so the objects exist before the first job starts.
  // The case without storage has a good file, which leaves the missing service as its only fault.
  const std::vector<Case> cases = {
      {"no storage", false, Upload("a.csv", CardFile(1)), "对象存储服务未配置"},
      {"empty key", true, "", "文件存储路径为空"},
      {"missing object", true, missing, "文件不存在: " + missing},
      {"lone ICCID header", true, Upload("b.csv", "ICCID\n" + Iccid(1) + "\n"),
       "CSV 文件格式错误：缺少 MSISDN 列，文件必须包含 ICCID 和 MSISDN 两列"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = CreateJob(c.key);
    // The temporary handler lives until the end of this statement, so the reference that Run takes
    // stays valid for the whole call.
    Status st = Run(*Handler(c.with_storage ? storage_ : nullptr), id);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry));
    model::IotCardImportTask job = Job(id);
    EXPECT_EQ(job.status, 4);
    EXPECT_EQ(job.error_message, c.error);
    EXPECT_TRUE(job.completed_at.has_value());
    // The log collects entries across the cases, so the last match is the one from this case.
    auto logged = log_.Entries("下载或解析 CSV 失败");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(LogCapture::FieldKeys(logged.back()), (std::vector<std::string>{"task_id", "error"}));
    EXPECT_EQ(logged.back()["error"], c.error);
  }
  EXPECT_TRUE(LeftoverTempFiles().empty());
  EXPECT_EQ(CardsOfTest(), 0);
}

// A write of the job that the database refuses (here a constraint added for the one job) would be
// refused again on every delivery: the job fails with the refusal and the task is given up.
TEST_F(IotCardImportTest, AJobWriteTheDatabaseRefusesFailsTheJob) {
  struct Case {
    const char* name;
    std::string check;  // what the job's row must keep, so that the write is refused
    std::string file;
  };
  const std::vector<Case> cases = {
      {"card list", "card_list IS NULL", CardFile(3)},
      {"rejected records", "fail_count = 0", CardFile(3) + Iccid(9) + "\n"},
      {"final write", "status <> 3", CardFile(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = CreateJob(Upload("refused.csv", c.file));
    const std::string constraint = "refuse_job_" + std::to_string(id);
    Sql("ALTER TABLE tb_iot_card_import_task ADD CONSTRAINT " + constraint + " CHECK (id <> " +
        std::to_string(id) + " OR " + c.check + ") NOT VALID");
    Status st = Run(*Handler(), id);
    Sql("ALTER TABLE tb_iot_card_import_task DROP CONSTRAINT " + constraint);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry)) << st.error().message();
    model::IotCardImportTask job = Job(id);
    EXPECT_EQ(job.status, 4);
    EXPECT_NE(job.error_message.find(constraint), std::string::npos) << job.error_message;
    EXPECT_TRUE(job.completed_at.has_value());
    EXPECT_EQ(SqlValue("SELECT count(*) FROM tb_import_run WHERE job_id = $1",
                       {Arg::Int(static_cast<int64_t>(id))}),
              "0");
  }
  EXPECT_EQ(log_.Entries("导入任务写入被数据库拒绝").size(), cases.size());
  EXPECT_TRUE(log_.Entries("导入任务中断，等待再次投递后继续").empty());
}

TEST_F(IotCardImportTest, AnUnusablePayloadOrAMissingJobGivesTheTaskUp) {
  struct Case {
    std::string payload;
    const char* logged;
    std::vector<std::string> fields;
  };
  // A negative or quoted id fails to decode. An id of 0 and a payload without the key both decode
  // and fail only at the lookup, where no such job is found. The two failures also log their
  // fields in a different order.
  const std::vector<Case> cases = {
      {"not json", "解析 IoT 卡导入任务载荷失败", {"error", "task_id"}},
      {R"({"task_id":"12"})", "解析 IoT 卡导入任务载荷失败", {"error", "task_id"}},
      {R"({"task_id":-1})", "解析 IoT 卡导入任务载荷失败", {"error", "task_id"}},
      {R"({"task_id":0})", "获取导入任务失败", {"task_id", "error"}},
      {R"({"other":1})", "获取导入任务失败", {"task_id", "error"}},
  };
  auto handler = Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Status st = handler->HandleIotCardImport(
        ctx_, testing::MakeTask("iot_card:import", c.payload, "queue-task-7"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry));
    auto entries = log_.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["msg"], c.logged);
    EXPECT_TRUE(LogCapture::HasLevel(entries.back(), logger::Level::kError));
    EXPECT_EQ(LogCapture::FieldKeys(entries.back()), c.fields);
  }
  // When decoding fails there is no job id to log, so task_id holds the queue's own id.
  EXPECT_EQ(log_.Entries("解析 IoT 卡导入任务载荷失败").back()["task_id"], "queue-task-7");
  EXPECT_EQ(log_.Entries("获取导入任务失败").back()["error"], "record not found");
}

// Every record of the file ends in exactly one place; the parser's rejections are failed items
// with their record number (the header is record 1), ahead of the cards that failed.
TEST_F(IotCardImportTest, EveryRecordTheParserRejectsIsAFailedItemWithItsLine) {
  const std::string file = "iccid,msisdn\n" + Iccid(1) + "," + Msisdn(1) + "\n" +      // 2
                           Iccid(2) + "\n" +                                           // 3
                           "," + Msisdn(3) + "\n" +                                    // 4
                           Iccid(4) + ",\n" +                                          // 5
                           Iccid(5) + "\"x," + Msisdn(5) + "\n" +                      // 6
                           Iccid(6) + std::string(1, '\0') + "," + Msisdn(6) + "\n" +  // 7
                           Iccid(7) + ",138\xff\n" +                                   // 8
                           "123," + Msisdn(8) + "\n";                                  // 9
  const uint64_t id = CreateJob(Upload("rejected.csv", file));
  ASSERT_TRUE(Run(*Handler(), id).ok());

  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(Counts(job), "3 8 1 0 7");
  ASSERT_TRUE(job.failed_items.items.has_value());
  ASSERT_EQ(job.failed_items.items->size(), 7u);
  const std::vector<std::pair<int64_t, std::string>> want = {
      {3, "列数不足：缺少 MSISDN 列"},
      {4, "ICCID 不能为空"},
      {5, "MSISDN 不能为空"},
      {6, "CSV 解析错误: line 6, column 21: quote in an unquoted field"},
      {7, "ICCID 包含空字符 (NUL)"},
      {8, "MSISDN 不是有效的 UTF-8"},
      {2, "该运营商 ICCID 必须为 20 位"}};  // the card "123", second in the card list
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*job.failed_items.items)[i].line, want[i].first) << i;
    EXPECT_EQ((*job.failed_items.items)[i].reason, want[i].second) << i;
  }
  EXPECT_EQ((*job.failed_items.items)[0].iccid, Iccid(2));
  EXPECT_EQ((*job.failed_items.items)[1].msisdn, Msisdn(3));
  EXPECT_EQ(CardsOfTest(), 1);
}

TEST_F(IotCardImportTest, AFileOfRejectedRecordsOnlyEndsFailed) {
  const uint64_t id = CreateJob(Upload("none.csv", Iccid(1) + "\n" + Iccid(2) + "\n"));
  ASSERT_TRUE(Run(*Handler(), id).ok());
  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(Counts(job), "4 2 0 0 2");
  EXPECT_EQ(job.error_message, "所有导入均失败");
}

TEST_F(IotCardImportTest, AFileInUTF16FailsTheJobAndSaysWhy) {
  // "iccid,msisdn\n" as a spreadsheet's Unicode text export writes it, with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("iccid,msisdn\n1,2\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  const uint64_t id = CreateJob(Upload("utf16.csv", utf16));
  Status st = Run(*Handler(), id);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(taskq::kSkipRetry));
  model::IotCardImportTask job = Job(id);
  EXPECT_EQ(job.status, 4);
  EXPECT_EQ(job.error_message, "文件编码为 UTF-16LE，请另存为 UTF-8 编码的 CSV");
}

// A file of ten batches that goes through every path a card can take: new, refused by the
// validation, by the parser and by the database, skipped as existing and as repeated. Its cards
// carry `prefix`, so that two imports of it do not meet.
class CardImportResumeTest : public IotCardImportTest {
 protected:
  static constexpr int kCards = 9600;

  std::string MixedFile(const std::string& prefix) {
    std::string file = "iccid,msisdn\n";
    for (int i = 1; i <= kCards; ++i) {
      if (i % 997 == 0) {
        file += IccidOf(prefix, i) + "\n";
      } else if (i % 503 == 0) {
        file += "123," + Msisdn(i) + "\n";
      } else if (i % 211 == 0) {
        file += IccidOf(prefix, i - 100) + "," + Msisdn(i) + "\n";
      } else if (i % 1499 == 0) {
        file += IccidOf(prefix, i) + "," + std::string(21, '9') + "\n";
      } else {
        file += IccidOf(prefix, i) + "," + Msisdn(i) + "\n";
      }
    }
    return file;
  }
  // The cards that exist before the import: every 101st.
  void InsertExisting(const std::string& prefix) {
    Sql("INSERT INTO tb_iot_card (creator, updater, iccid, card_type, carrier_id) "
        "SELECT 1, 1, $1 || lpad(n::text, 12, '0'), '', 1 FROM generate_series(101, $2, 101) n",
        {Arg::Text(prefix), Arg::Int(kCards)});
  }
  // The job and the cards of `prefix` as text, the prefix written as "P".
  std::string Outcome(uint64_t id, const std::string& prefix) {
    const std::string job = SqlValue(
        "SELECT replace(concat_ws('|', status, total_count, success_count, skip_count, "
        "fail_count, error_message, skipped_items::text, failed_items::text, card_list::text), "
        "$2, 'P') FROM tb_iot_card_import_task WHERE id = $1",
        {Arg::Int(static_cast<int64_t>(id)), Arg::Text(prefix)});
    const std::string cards = SqlValue(
        "SELECT count(*) || ' ' || md5(string_agg(replace(iccid, $1, 'P') || ':' || msisdn, ',' "
        "ORDER BY iccid)) FROM tb_iot_card WHERE iccid LIKE $1 || '%'",
        {Arg::Text(prefix)});
    return job + "\n" + cards;
  }
  int StoredBatches(uint64_t id) { return ImportTest::StoredBatches(kTable, id); }
  std::future<bool> InterruptAfter(uint64_t id, int n, std::function<void()> interrupt) {
    return ImportTest::InterruptAfter(kTable, id, n, std::move(interrupt));
  }
  static constexpr std::string_view kTable = model::IotCardImportTask::TableName();
  // The outcome of the file imported in one go, under a prefix of its own.
  std::string Uninterrupted() {
    const std::string prefix = "r" + prefix_.substr(1);
    InsertExisting(prefix);
    const uint64_t id = CreateJob(Upload("reference.csv", MixedFile(prefix)));
    EXPECT_TRUE(Run(*Handler(), id).ok());
    const std::string outcome = Outcome(id, prefix);
    Sql("DELETE FROM tb_iot_card WHERE iccid LIKE $1 || '%'", {Arg::Text(prefix)});
    return outcome;
  }
};

TEST_F(CardImportResumeTest, ARunCutOffMidwayIsFinishedByTheNextOneAsIfUninterrupted) {
  const std::string want = Uninterrupted();
  EXPECT_EQ(want.rfind("3|9600|", 0), 0u) << want;
  InsertExisting(prefix_);
  const uint64_t id = CreateJob(Upload("cards.csv", MixedFile(prefix_)));
  int64_t rows_seen = 0;
  auto handler =
      Handler(storage_, [&](int64_t s, int64_t k, int64_t f) { rows_seen += s + k + f; }, {});

  auto [cut, cancel] = ctx_.WithCancel();
  std::future<bool> watcher = InterruptAfter(id, 3, [cancel = cancel] { cancel(); });
  Status first = Run(*handler, id, cut);
  ASSERT_TRUE(watcher.get()) << "the run was not interrupted";
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(first.error().Is(taskq::kSkipRetry));
  EXPECT_EQ(Job(id).status, 2);
  EXPECT_EQ(log_.Entries("导入任务中断，等待再次投递后继续").size(), 1u);

  ASSERT_TRUE(Run(*handler, id).ok());
  EXPECT_EQ(Outcome(id, prefix_), want);
  EXPECT_EQ(log_.Entries("继续处理中断的导入任务").size(), 1u);
  EXPECT_EQ(SqlValue("SELECT count(*) FROM tb_import_run WHERE job_id = $1",
                     {Arg::Int(static_cast<int64_t>(id))}),
            "0");
  // Every row was reported once, also across the two runs.
  EXPECT_EQ(rows_seen, 9600);
}

// A run whose claim another run took over stops writing; the other one finishes the job.
TEST_F(CardImportResumeTest, ARunThatLostItsClaimWritesNothingMore) {
  const std::string want = Uninterrupted();
  InsertExisting(prefix_);
  const uint64_t id = CreateJob(Upload("cards.csv", MixedFile(prefix_)));
  int stored_at_takeover = -1;
  std::future<bool> thief = InterruptAfter(id, 3, [&] {
    store::ImportRunStore runs(*db_, model::IotCardImportTask::TableName());
    Result<std::optional<int64_t>> taken =
        runs.TakeOver(ctx_, id, "thief", std::chrono::milliseconds(0));
    ASSERT_TRUE(taken.ok() && taken->has_value());
    stored_at_takeover = StoredBatches(id);
    ASSERT_TRUE(runs.Release(ctx_, id, **taken).ok());
  });
  ASSERT_TRUE(Run(*Handler(), id).ok());
  ASSERT_TRUE(thief.get()) << "the claim was not taken over";
  EXPECT_EQ(StoredBatches(id), stored_at_takeover);
  EXPECT_EQ(Job(id).status, 2);
  EXPECT_EQ(log_.Entries("导入任务已被其他运行接管，停止处理").size(), 1u);

  ASSERT_TRUE(Run(*Handler(), id).ok());
  EXPECT_EQ(Outcome(id, prefix_), want);
}

// While the batches run, the job shows its total and the counts so far.
TEST_F(CardImportResumeTest, TheJobShowsItsProgressWhileItRuns) {
  InsertExisting(prefix_);
  const uint64_t id = CreateJob(Upload("cards.csv", MixedFile(prefix_)));
  ImportRunOptions options;
  options.progress = std::chrono::milliseconds(0);
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      seen.push_back(
          SqlValue("SELECT status || ' ' || total_count || ' ' || (success_count + skip_count + "
                   "fail_count) FROM tb_iot_card_import_task WHERE id = $1",
                   {Arg::Int(static_cast<int64_t>(id))}));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(Run(*Handler(storage_, {}, options), id).ok());
  done = true;
  reader.join();
  int midway = 0;
  for (const std::string& s : seen) {
    int status = 0, total = 0, counted = 0;
    ASSERT_EQ(std::sscanf(s.c_str(), "%d %d %d", &status, &total, &counted), 3) << s;
    if (status == 2 && total == kCards && counted > 0 && counted < kCards) ++midway;
  }
  EXPECT_GT(midway, 0) << "no reading showed a job midway";
}

}  // namespace
}  // namespace tarven::task
