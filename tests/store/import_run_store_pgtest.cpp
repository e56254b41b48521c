// The bookkeeping of import runs against the test database: who may hold a job, the fence that
// keeps a run that lost its claim from writing, the batch rows and how the end puts them together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/errors.h"
#include "model/device_import_task.h"
#include "model/iot_card_import_task.h"
#include "store/import_run_store.h"
#include "store/store_test_base.h"

namespace tarven::store {
namespace {

using database::Arg;
using namespace std::chrono_literals;

constexpr std::string_view kCards = model::IotCardImportTask::TableName();
constexpr std::string_view kDevices = model::DeviceImportTask::TableName();
constexpr auto kLongLease = 60s;

class ImportRunStoreTest : public StoreTest {
 protected:
  uint64_t NewJob(std::string_view table, int status = 1) {
    const std::string extra = table == kCards ? ", carrier_id, carrier_type" : "";
    const std::string values = table == kCards ? ", 3, 'CMCC'" : "";
    return std::stoull(
        SqlValue("INSERT INTO " + std::string(table) + " (creator, updater, task_no, status" +
                     extra + ") VALUES (1, 1, $1, $2" + values + ") RETURNING id",
                 {Arg::Text("RUN-" + prefix_ + "-" + std::to_string(++jobs_)), Arg::Int(status)}));
  }
  std::string JobColumn(std::string_view table, uint64_t id, const std::string& column) {
    return SqlValue("SELECT " + column + "::text FROM " + std::string(table) + " WHERE id = $1",
                    {Arg::Int(static_cast<int64_t>(id))});
  }
  // "<claims>/<batch rows>" of the job.
  std::string RunRows(std::string_view table, uint64_t id) {
    return SqlValue(
        "SELECT (SELECT count(*) FROM tb_import_run WHERE job_table = $1 AND job_id = $2) || '/' "
        "|| (SELECT count(*) FROM tb_import_run_batch WHERE job_table = $1 AND job_id = $2)",
        {Arg::Text(table), Arg::Int(static_cast<int64_t>(id))});
  }
  ImportRunStore Runs(std::string_view table) { return ImportRunStore(*db_, table); }

  static model::ImportResultItems Items(std::vector<model::ImportResultItem> items) {
    return model::ImportResultItems{std::move(items)};
  }
  // Stores batch `seq` as a run would, in a transaction of its own.
  void StoreBatch(std::string_view table, uint64_t id, int64_t epoch, int seq,
                  const model::ImportResultItems& skipped, const model::ImportResultItems& failed) {
    Result<database::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    const ImportRunStore in_tx(*tx, table);
    Result<ImportBatchOpening> opened = in_tx.OpenBatch(ctx_, id, epoch, seq);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(opened->fenced && opened->fresh);
    const int skips = static_cast<int>(skipped.items->size());
    const int fails = static_cast<int>(failed.items->size());
    ASSERT_TRUE(in_tx.CloseBatch(ctx_, id, seq, {0, 1, skips, fails}, skipped, failed).ok());
    ASSERT_TRUE(tx->Commit(ctx_).ok());
  }

  int jobs_ = 0;
};

TEST_F(ImportRunStoreTest, APendingJobIsTakenUpOnceWithItsClaim) {
  const uint64_t id = NewJob(kCards);
  Result<std::optional<int64_t>> first = Runs(kCards).TakeUp(ctx_, id, "run-a");
  Result<std::optional<int64_t>> second = Runs(kCards).TakeUp(ctx_, id, "run-b");
  ASSERT_TRUE(first.ok() && second.ok()) << (first.ok() ? second : first).error().message();
  EXPECT_EQ(*first, 1);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(JobColumn(kCards, id, "status"), "2");
  EXPECT_NE(JobColumn(kCards, id, "started_at"), "<null>");
  Result<std::optional<ImportRunClaim>> claim = Runs(kCards).Claim(ctx_, id, kLongLease);
  ASSERT_TRUE(claim.ok() && claim->has_value());
  EXPECT_EQ((*claim)->holder, "run-a");
  EXPECT_FALSE((*claim)->stale);

  // Put back to pending by hand: a take-up starts afresh, past the leftovers of the earlier run.
  StoreBatch(kCards, id, 1, 0, Items({}), Items({}));
  Sql("UPDATE tb_iot_card_import_task SET status = 1 WHERE id = $1",
      {Arg::Int(static_cast<int64_t>(id))});
  Result<std::optional<int64_t>> again = Runs(kCards).TakeUp(ctx_, id, "run-c");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 2);
  EXPECT_EQ(RunRows(kCards, id), "1/0");
}

TEST_F(ImportRunStoreTest, OnlyAStaleReleasedOrMissingClaimIsTakenOver) {
  const uint64_t id = NewJob(kDevices);
  ASSERT_TRUE(Runs(kDevices).TakeUp(ctx_, id, "run-a").ok());
  Result<std::optional<int64_t>> live = Runs(kDevices).TakeOver(ctx_, id, "run-b", kLongLease);
  ASSERT_TRUE(live.ok()) << live.error().message();
  EXPECT_FALSE(live->has_value());

  // With no time allowed, any heartbeat is stale.
  Result<std::optional<int64_t>> stale = Runs(kDevices).TakeOver(ctx_, id, "run-b", 0ms);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, 2);
  Result<bool> old_beat = Runs(kDevices).Heartbeat(ctx_, id, 1);
  ASSERT_TRUE(old_beat.ok());
  EXPECT_FALSE(*old_beat);

  ASSERT_TRUE(Runs(kDevices).Release(ctx_, id, 2).ok());
  Result<std::optional<ImportRunClaim>> released = Runs(kDevices).Claim(ctx_, id, kLongLease);
  ASSERT_TRUE(released.ok() && released->has_value());
  EXPECT_TRUE((*released)->stale);
  Result<std::optional<int64_t>> after = Runs(kDevices).TakeOver(ctx_, id, "run-c", kLongLease);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 3);

  // A job in status 2 without any claim is taken at once; a finished one is not.
  const uint64_t unclaimed = NewJob(kDevices, 2);
  const uint64_t finished = NewJob(kDevices, 3);
  Result<std::optional<int64_t>> taken =
      Runs(kDevices).TakeOver(ctx_, unclaimed, "run-d", kLongLease);
  Result<std::optional<int64_t>> not_taken =
      Runs(kDevices).TakeOver(ctx_, finished, "run-d", kLongLease);
  ASSERT_TRUE(taken.ok() && not_taken.ok());
  EXPECT_EQ(*taken, 1);
  EXPECT_FALSE(not_taken->has_value());
}

// A takeover waits for the holder's transaction in flight, which holds the fence, and the holder
// can write nothing after it.
TEST_F(ImportRunStoreTest, TheFenceHoldsATakeoverBackAndThenShutsTheOldRunOut) {
  const uint64_t id = NewJob(kCards);
  ASSERT_TRUE(Runs(kCards).TakeUp(ctx_, id, "run-a").ok());
  Result<database::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  Result<ImportBatchOpening> opened = ImportRunStore(*tx, kCards).OpenBatch(ctx_, id, 1, 0);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->fenced);
  EXPECT_TRUE(opened->fresh);

  std::atomic<bool> done{false};
  Result<std::optional<int64_t>> over = std::optional<int64_t>();
  std::thread takeover([&] {
    over = Runs(kCards).TakeOver(ctx_, id, "run-b", 0ms);
    done = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done) << "the takeover did not wait for the fenced transaction";
  ASSERT_TRUE(
      ImportRunStore(*tx, kCards).CloseBatch(ctx_, id, 0, {0, 1, 0, 0}, Items({}), Items({})).ok());
  ASSERT_TRUE(tx->Commit(ctx_).ok());
  takeover.join();
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(*over, 2);

  Result<database::Tx> late = db_->Begin(ctx_);
  ASSERT_TRUE(late.ok());
  Result<ImportBatchOpening> shut_out = ImportRunStore(*late, kCards).OpenBatch(ctx_, id, 1, 1);
  ASSERT_TRUE(shut_out.ok());
  EXPECT_FALSE(shut_out->fenced);
  ASSERT_TRUE(late->Rollback(ctx_).ok());

  // The new holder finds the batch stored, with its counts.
  Result<database::Tx> next = db_->Begin(ctx_);
  ASSERT_TRUE(next.ok());
  Result<ImportBatchOpening> reopened = ImportRunStore(*next, kCards).OpenBatch(ctx_, id, 2, 0);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(reopened->fenced);
  EXPECT_FALSE(reopened->fresh);
  ASSERT_TRUE(next->Rollback(ctx_).ok());
  Result<std::map<int, ImportCounts>> batches = Runs(kCards).Batches(ctx_, id);
  ASSERT_TRUE(batches.ok());
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].success, 1);
}

// A batch stored in one round trip is fenced by its row's foreign key: a takeover waits for it,
// carries its epoch over, and the old epoch can store no batch after that.
TEST_F(ImportRunStoreTest, ABatchRowIsFencedByItsForeignKey) {
  const uint64_t id = NewJob(kCards);
  ASSERT_TRUE(Runs(kCards).TakeUp(ctx_, id, "run-a").ok());
  Result<database::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  Result<database::Rows> stored =
      tx->Exec(ctx_, Runs(kCards).RecordBatch(id, 1, 0, {0, 5, 0, 0}, Items({}), Items({})));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->affected(), 1);

  std::atomic<bool> done{false};
  std::thread takeover([&] {
    EXPECT_TRUE(Runs(kCards).TakeOver(ctx_, id, "run-b", 0ms).ok());
    done = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done) << "the takeover did not wait for the batch being stored";
  ASSERT_TRUE(tx->Commit(ctx_).ok());
  takeover.join();
  EXPECT_EQ(SqlValue("SELECT epoch FROM tb_import_run_batch WHERE job_table = $1 AND job_id = $2",
                     {Arg::Text(kCards), Arg::Int(static_cast<int64_t>(id))}),
            "2");

  Result<database::Rows> late =
      db_->Exec(ctx_, Runs(kCards).RecordBatch(id, 1, 1, {0, 5, 0, 0}, Items({}), Items({})));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(database::kStatementError)) << late.error().message();
  Result<database::Rows> again =
      db_->Exec(ctx_, Runs(kCards).RecordBatch(id, 2, 0, {0, 5, 0, 0}, Items({}), Items({})));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->affected(), 0) << "a stored batch was stored again";
}

TEST_F(ImportRunStoreTest, TheEndPutsTheItemsTogetherAndLeavesNoRows) {
  for (auto [table, order, want] :
       {std::tuple{kCards, ImportItemOrder::kByBatch, std::string("9 5 7 2")},
        std::tuple{kDevices, ImportItemOrder::kByLine, std::string("2 5 7 9")}}) {
    SCOPED_TRACE(std::string(table));
    const uint64_t id = NewJob(table);
    ASSERT_TRUE(Runs(table).TakeUp(ctx_, id, "run-a").ok());
    {
      Result<database::Tx> tx = db_->Begin(ctx_);
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(ImportRunStore(*tx, table)
                      .AddRejected(ctx_, id, 1, 0, Items({{9, "K9", "", "设备号不能为空"}}))
                      .ok());
      ASSERT_TRUE(tx->Commit(ctx_).ok());
    }
    StoreBatch(table, id, 1, 0, Items({{3, "K3", "", "ICCID 已存在"}}),
               Items({{5, "K5", "", "a"}, {7, "K7", "", "b"}}));
    StoreBatch(table, id, 1, 1, Items({}), Items({{2, "K2", "", "c"}}));

    Result<database::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    Status finished = ImportRunStore(*tx, table).Finish(ctx_, id, {7, 2, 1, 4}, order, 3, "");
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    ASSERT_TRUE(tx->Commit(ctx_).ok());
    EXPECT_EQ(JobColumn(table, id,
                        "(SELECT string_agg(e->>'line', ' ' ORDER BY o) FROM "
                        "jsonb_array_elements(failed_items) WITH ORDINALITY AS x(e, o))"),
              want);
    EXPECT_EQ(JobColumn(table, id, "skipped_items"),
              R"([{"line": 3, "iccid": "K3", "reason": "ICCID 已存在"}])");
    EXPECT_EQ(JobColumn(table, id,
                        "concat_ws(' ', status, total_count, success_count, "
                        "skip_count, fail_count, completed_at IS NOT NULL)"),
              "3 7 2 1 4 t");
    EXPECT_EQ(RunRows(table, id), "0/0");
  }
}

TEST_F(ImportRunStoreTest, ProgressDoesNotWaitForALockedJobRow) {
  const uint64_t id = NewJob(kCards);
  Result<database::Tx> holder = db_->Begin(ctx_);
  ASSERT_TRUE(holder.ok());
  Result<database::Rows> locked =
      holder->Exec(ctx_, {"UPDATE tb_iot_card_import_task SET updated_at = now() WHERE id = $1",
                          {Arg::Int(static_cast<int64_t>(id))}});
  ASSERT_TRUE(locked.ok());
  // A write that waited for the lock would run into this deadline.
  Result<bool> skipped = Runs(kCards).UpdateProgress(ctx_.WithTimeout(5s), id, {10, 1, 2, 3});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_FALSE(*skipped);
  ASSERT_TRUE(holder->Rollback(ctx_).ok());

  Result<bool> written = Runs(kCards).UpdateProgress(ctx_, id, {10, 1, 2, 3});
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(*written);
  EXPECT_EQ(JobColumn(kCards, id,
                      "concat_ws(' ', total_count, success_count, skip_count, "
                      "fail_count)"),
            "10 1 2 3");
}

}  // namespace
}  // namespace tarven::store
