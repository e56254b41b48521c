/*
 * Tests data sync in three layers. Payload tests call decoding and validation directly, plan tests
 * check the batch arithmetic, and handler tests run whole tasks through a SyncHandler. The handler
 * tests learn what happened from the returned status and the captured log, so message texts and
 * the order of fields are part of what they pin. Cancellation is also triggered from a log
 * callback, which ties it to a definite batch instead of to the clock.
 */
#include "task/sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "task/log_capture.h"
#include "task/make_task.h"
#include "taskq/handler.h"

namespace tarven::task {
namespace {

using testing::LogCapture;
using testing::MakeTask;

TEST(DataSyncPayloadTest, Decodes) {
  // An impossible date, a word that is no date and a negative size all decode as given. Decoding
  // checks JSON types, not meaning.
  Result<DataSyncPayload> p = decodeDataSyncPayload(
      R"({"request_id":"r","sync_type":"real_name","start_date":"2026-13-45","end_date":"x",)"
      R"("batch_size":-5,"unknown":1})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->request_id, "r");
  EXPECT_EQ(p->sync_type, "real_name");
  EXPECT_EQ(p->start_date, "2026-13-45");
  EXPECT_EQ(p->end_date, "x");
  EXPECT_EQ(p->batch_size, -5);

  // The largest int64_t must survive exactly; a detour through double would round it up to
  // 9223372036854775808, which no longer fits.
  Result<DataSyncPayload> big = decodeDataSyncPayload(R"({"batch_size":9223372036854775807})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->batch_size, std::numeric_limits<int64_t>::max());
  Result<DataSyncPayload> absent = decodeDataSyncPayload("{}");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->batch_size, 0);
}

TEST(DataSyncPayloadTest, WrongJsonTypeFailsDecoding) {
  // 1e2 is refused although it equals 100, since the size must be written as an integer.
  // 9223372036854775808 is one past the maximum and must fail, not wrap around or be clamped.
  for (const char* raw : {R"({"batch_size":"100"})", R"({"batch_size":1.5})",
                          R"({"batch_size":1e2})", R"({"batch_size":9223372036854775808})",
                          R"({"batch_size":true})", R"({"sync_type":1})", R"({"end_date":{}})"}) {
    EXPECT_FALSE(decodeDataSyncPayload(raw).ok()) << raw;
  }
}

TEST(DataSyncPayloadTest, ValidationReportsTheFirstBrokenRule) {
  const char* invalid_type = "sync_type 无效，必须为 sim_status, flow_usage, real_name 之一";
  struct Case {
    DataSyncPayload payload;
    const char* error;  // null: valid
  };
  // Each case satisfies the rules before the one it breaks: request_id, sync_type present,
  // sync_type known, start_date, end_date. The type is matched exactly, so upper case or a
  // trailing space fails. The last case passes with the date 2026-13-45 because dates need only be
  // non-empty, and with batch_size 0 because validation does not refuse it.
  const std::vector<Case> cases = {
      {{}, "request_id 不能为空"},
      {{.request_id = "r"}, "sync_type 不能为空"},
      {{.request_id = "r", .sync_type = "SIM_STATUS"}, invalid_type},
      {{.request_id = "r", .sync_type = "sim_status "}, invalid_type},
      {{.request_id = "r", .sync_type = "flow_usage"}, "start_date 不能为空"},
      {{.request_id = "r", .sync_type = "real_name", .start_date = "d"}, "end_date 不能为空"},
      {{.request_id = "r", .sync_type = "sim_status", .start_date = "2026-13-45", .end_date = "z"},
       nullptr},
  };
  for (const Case& c : cases) {
    Status st = validatePayload(c.payload);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(SyncBatchPlanTest, CoversTheWorkloadInBatchesOfTheGivenSize) {
  struct Case {
    int64_t batch_size;
    size_t batches;
    SyncBatch last;
  };
  // The last batch is given as number, offset and limit. For size 7, 71 full batches cover 497 of
  // the 500 records, so batch 72 starts at offset 497 and takes 3. The maximum int64_t guards the
  // rounding up: computing total + size - 1 would overflow.
  const std::vector<Case> cases = {
      {100, 5, {5, 400, 100}}, {7, 72, {72, 497, 3}},
      {300, 2, {2, 300, 200}}, {500, 1, {1, 0, 500}},
      {501, 1, {1, 0, 500}},   {std::numeric_limits<int64_t>::max(), 1, {1, 0, 500}},
      {1, 500, {500, 499, 1}},
  };
  for (const Case& c : cases) {
    std::vector<SyncBatch> plan = planSyncBatches(c.batch_size);
    // Must stop the test on a mismatch, because back() on an empty plan is undefined.
    ASSERT_EQ(plan.size(), c.batches) << c.batch_size;
    EXPECT_EQ(plan.back(), c.last) << c.batch_size;
    // The offset at which the next batch has to start. Comparing it with each offset rules out
    // gaps and overlaps, and its final value shows that the whole workload is covered.
    int64_t next = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].batch, static_cast<int64_t>(i + 1));
      EXPECT_EQ(plan[i].offset, next);
      EXPECT_EQ(plan[i].limit, i + 1 < plan.size() ? c.batch_size : c.last.limit);
      next += plan[i].limit;
    }
    EXPECT_EQ(next, kSyncTotalRecords) << c.batch_size;
  }
}

// The fixed id task-7 is what the log must show when a payload cannot be decoded.
taskq::Task SyncTask(const std::string& payload) {
  return MakeTask("data:sync", payload, "task-7");
}

TEST(SyncHandlerTest, NonPositiveBatchSizeRunsFiveBatchesOfOneHundred) {
  LogCapture log;
  SyncHandler handler(nullptr, log.logger());
  Status st = handler.HandleDataSync(
      Context::Background(),
      SyncTask(R"({"request_id":"r1","sync_type":"flow_usage","start_date":"a","end_date":"b",)"
               R"("batch_size":-5})"));
  ASSERT_TRUE(st.ok()) << st.error().message();

  // The whole sequence is compared, so an additional or misplaced entry fails the test: one start,
  // five batches, one total, one success.
  std::vector<std::string> expected_messages = {"开始处理数据同步任务"};
  expected_messages.insert(expected_messages.end(), 5, "同步批次");
  expected_messages.insert(expected_messages.end(), {"批量同步完成", "数据同步成功"});
  EXPECT_EQ(log.Messages(), expected_messages);

  auto start = log.Entries("开始处理数据同步任务").at(0);
  EXPECT_EQ(LogCapture::FieldKeys(start),
            (std::vector<std::string>{"request_id", "sync_type", "start_date", "end_date",
                                      "batch_size"}));
  // The start entry shows the size in use, 100, not the -5 that was sent.
  EXPECT_EQ(start["batch_size"], 100);
  auto batches = log.Entries("同步批次");
  EXPECT_EQ(LogCapture::FieldKeys(batches[0]),
            (std::vector<std::string>{"sync_type", "batch", "total_batches", "offset", "limit"}));
  // Batch numbers are logged from 1 while i starts at 0: i = 2 is batch 3 at offset 200.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(LogCapture::HasLevel(batches[i], logger::Level::kDebug));
    EXPECT_EQ(batches[i]["sync_type"], "flow_usage");
    EXPECT_EQ(batches[i]["batch"], i + 1);
    EXPECT_EQ(batches[i]["total_batches"], 5);
    EXPECT_EQ(batches[i]["offset"], i * 100);
    EXPECT_EQ(batches[i]["limit"], 100);
  }
  auto done = log.Entries("批量同步完成").at(0);
  EXPECT_EQ(LogCapture::FieldKeys(done),
            (std::vector<std::string>{"sync_type", "total_records", "batches"}));
  EXPECT_EQ(done["total_records"], 500);
  EXPECT_EQ(done["batches"], 5);
  EXPECT_EQ(LogCapture::FieldKeys(log.Entries("数据同步成功").at(0)),
            (std::vector<std::string>{"request_id", "sync_type"}));
}

// The context is cancelled while batch `cancel_at` is under way (its entry is written just before
// its wait). Only the check before the next batch notices it.
struct CancelCase {
  int64_t batch_size;
  int cancel_at;
  int batches_logged;
  // True when the cancelled batch is the last one, as no check follows it.
  bool succeeds;
};

TEST(SyncHandlerTest, EndedContextIsNoticedOnlyBeforeTheNextBatch) {
  // Size 100 plans five batches; cancelled during the third, the run stops at the check before the
  // fourth. Size 500 plans a single batch, so the cancellation goes unnoticed and the run
  // succeeds.
  for (const CancelCase& c : {CancelCase{100, 3, 3, false}, CancelCase{500, 1, 1, true}}) {
    LogCapture log;
    auto [ctx, cancel] = Context::Background().WithCancel();
    int batches_seen = 0;
    // The counter rises only on batch entries, because && skips the increment for other messages.
    // It and the case are held by reference, so they must live until the handler returns.
    log.OnEntry([&, cancel = cancel](const std::string& msg) {
      if (msg == "同步批次" && ++batches_seen == c.cancel_at) cancel();
    });
    SyncHandler handler(nullptr, log.logger());
    Status st = handler.HandleDataSync(
        ctx, SyncTask(R"({"request_id":"r2","sync_type":"sim_status","start_date":"a",)"
                      R"("end_date":"b","batch_size":)" +
                      std::to_string(c.batch_size) + "}"));
    EXPECT_EQ(log.Entries("同步批次").size(), static_cast<size_t>(c.batches_logged));
    if (c.succeeds) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // The context's own error must come back exactly, and without kSkipRetry, so that the queue
    // may run the task again.
    EXPECT_TRUE(st.error().IsExactly(kContextCanceled));
    EXPECT_FALSE(st.error().Is(taskq::kSkipRetry));
    auto failed = log.Entries("数据同步失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(LogCapture::FieldKeys(failed[0]),
              (std::vector<std::string>{"error", "request_id", "sync_type"}));
    EXPECT_EQ(failed[0]["error"], "context canceled");
    EXPECT_TRUE(log.Entries("数据同步成功").empty());
  }
}

TEST(SyncHandlerTest, ExpiredDeadlineEndsTheRunBeforeTheFirstBatch) {
  LogCapture log;
  SyncHandler handler(nullptr, log.logger());
  Status st = handler.HandleDataSync(
      Context::Background().WithTimeout(std::chrono::seconds(-1)),
      SyncTask(R"({"request_id":"r3","sync_type":"sim_status","start_date":"a","end_date":"b"})"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kContextDeadlineExceeded));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"开始处理数据同步任务", "数据同步失败"}));
}

TEST(SyncHandlerTest, RejectedPayloadIsLoggedAndNotRetried) {
  struct Case {
    const char* payload;
    const char* log_message;
    const char* id_key;
    const char* id_value;
  };
  // The first payload decodes and then fails validation, so its request_id is known. The second
  // fails on the type of batch_size; although its text contains a request_id, the log falls back
  // to the task id.
  for (const Case& c : {
           Case{R"({"request_id":"r4","sync_type":"SIM_STATUS","start_date":"a","end_date":"b"})",
                "数据同步任务载荷验证失败", "request_id", "r4"},
           Case{R"({"request_id":"r4","batch_size":"100"})", "解析数据同步任务载荷失败", "task_id",
                "task-7"},
       }) {
    LogCapture log;
    SyncHandler handler(nullptr, log.logger());
    Status st = handler.HandleDataSync(Context::Background(), SyncTask(c.payload));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry)) << st.error().message();
    auto entries = log.Entries();
    // A single entry also shows that the run was refused before its start was logged.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["msg"], c.log_message);
    EXPECT_EQ(LogCapture::FieldKeys(entries[0]), (std::vector<std::string>{"error", c.id_key}));
    EXPECT_EQ(entries[0][c.id_key], c.id_value);
  }
}

}  // namespace
}  // namespace tarven::task
