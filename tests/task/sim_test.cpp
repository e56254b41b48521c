/*
 * Tests SIM status sync from the payload's JSON up to the handler's refusal of a bad one. The
 * first tests call decoding, validation and batch planning directly. The last sends rejected
 * payloads through a SIMHandler built with null dependencies, then reads the outcome from the
 * returned status and the captured log.
 */
#include "task/sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/log_capture.h"
#include "task/make_task.h"
#include "taskq/handler.h"

namespace tarven::task {
namespace {

using testing::LogCapture;
using testing::MakeTask;

TEST(SIMStatusSyncPayloadTest, Decodes) {
  // Decoding ignores the unknown key "x" and keeps the duplicate and the empty ICCID in their
  // given order.
  Result<SIMStatusSyncPayload> p = decodeSIMStatusSyncPayload(
      R"({"request_id":"r","iccids":["b","a","b",""],"force_sync":true,"x":[]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->request_id, "r");
  EXPECT_EQ(p->iccids, (std::vector<std::string>{"b", "a", "b", ""}));
  EXPECT_TRUE(p->force_sync);

  // Absent keys decode to false and an empty list; refusing the empty list is left to validation.
  Result<SIMStatusSyncPayload> absent = decodeSIMStatusSyncPayload(R"({"request_id":"r"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->force_sync);
  EXPECT_TRUE(absent->iccids.empty());
}

TEST(SIMStatusSyncPayloadTest, WrongJsonTypeFailsDecoding) {
  // Nothing is coerced: a bare string is no one-element list, and neither 1 nor "true" is a
  // boolean.
  for (const char* raw :
       {R"({"iccids":"8986"})", R"({"iccids":[8986]})", R"({"force_sync":"true"})",
        R"({"force_sync":1})", R"({"request_id":1})"}) {
    EXPECT_FALSE(decodeSIMStatusSyncPayload(raw).ok()) << raw;
  }
}

TEST(SIMStatusSyncPayloadTest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    SIMStatusSyncPayload payload;
    const char* error;  // null: valid
  };
  // The second case breaks no ICCID rule, so request_id is what fails it. The limit is inclusive:
  // 1000 entries pass and 1001 fail. An empty ICCID counts as an entry and passes.
  const std::vector<Case> cases = {
      {{}, "request_id 不能为空"},
      {{.iccids = {"1"}}, "request_id 不能为空"},
      {{.request_id = "r"}, "iccids 不能为空"},
      {{.request_id = "r", .iccids = std::vector<std::string>(1001, "x")},
       "单次同步 ICCID 数量不能超过 1000"},
      {{.request_id = "r", .iccids = std::vector<std::string>(1000, "x")}, nullptr},
      {{.request_id = "r", .iccids = {""}}, nullptr},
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

TEST(SIMBatchPlanTest, BatchesOfOneHundredWithAShorterLastOne) {
  // Pairs are half-open: the end of one batch, such as 100, is the start of the next.
  EXPECT_EQ(planSIMBatches(250), (std::vector<SIMBatch>{{0, 100}, {100, 200}, {200, 250}}));
  // An exact multiple of 100 adds no empty batch at the end.
  EXPECT_EQ(planSIMBatches(100), (std::vector<SIMBatch>{{0, 100}}));
  EXPECT_EQ(planSIMBatches(1), (std::vector<SIMBatch>{{0, 1}}));
  std::vector<SIMBatch> thousand = planSIMBatches(1000);
  ASSERT_EQ(thousand.size(), 10u);
  EXPECT_EQ(thousand.back(), (SIMBatch{900, 1000}));
}

// Rejected payloads never reach the lock, so no Redis client is needed.
TEST(SIMHandlerTest, RejectedPayloadIsLoggedAndNotRetried) {
  std::string iccids;
  // Yields 1001 quoted numbers, one above the limit.
  for (int i = 0; i < 1001; ++i)
    iccids += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
  struct Case {
    std::string payload;
    const char* log_message;
    // A decoded payload is logged by its request_id; when decoding fails, the task's own id
    // identifies it.
    const char* id_key;
    const char* id_value;
    const char* error;  // the logged error, when fixed
  };
  const std::vector<Case> cases = {
      {R"({"request_id":"r5","iccids":[)" + iccids + "]}", "SIM 状态同步任务载荷验证失败",
       "request_id", "r5", "单次同步 ICCID 数量不能超过 1000"},
      {R"({"request_id":"r5","iccids":[]})", "SIM 状态同步任务载荷验证失败", "request_id", "r5",
       "iccids 不能为空"},
      {R"({"request_id":"r5","iccids":"1"})", "解析 SIM 状态同步任务载荷失败", "task_id", "task-3",
       nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    SIMHandler handler(nullptr, nullptr, log.logger());
    Status st = handler.HandleSIMStatusSync(Context::Background(),
                                            MakeTask("sim:status:sync", c.payload, "task-3"));
    ASSERT_FALSE(st.ok());
    // The same payload would fail again, so the error must tell the queue not to retry.
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry)) << st.error().message();
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["msg"], c.log_message);
    EXPECT_EQ(LogCapture::FieldKeys(entries[0]), (std::vector<std::string>{"error", c.id_key}));
    EXPECT_EQ(entries[0][c.id_key], c.id_value);
    if (c.error != nullptr) {
      EXPECT_EQ(entries[0]["error"], c.error);
    }
  }
}

}  // namespace
}  // namespace tarven::task
