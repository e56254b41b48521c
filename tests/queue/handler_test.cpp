/*
 * Handler registration and task routing are tested through what gets logged and returned, without
 * any live service. RegisterHandlers fills the mux that GetMux hands out, and tasks are then
 * passed straight to that mux. Payloads are chosen to fail validation, because each handler writes
 * its own rejection message and so reveals which one was reached. The tests also cover the payload
 * size limit and a repeated registration.
 */
#include "queue/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/db.h"
#include "task/log_capture.h"
#include "taskq/handler.h"

namespace tarven::queue {
namespace {

using testing::LogCapture;

// The task id is left at its default; a test that checks the id in the log sets it afterwards.
taskq::Task MakeTask(std::string type, std::string payload) {
  taskq::Task task;
  task.type = std::move(type);
  task.payload = std::move(payload);
  return task;
}

// A database handle that never connects: the handlers are only built, and the tasks routed below
// are rejected before they would touch the database, Redis or storage.
std::shared_ptr<database::DB> UnconnectedDB() {
  return std::make_shared<database::DB>(
      database::detail::ConnectParams{}, database::DB::PoolLimits{},
      database::ormLogger(logger::Logger(), std::chrono::seconds(1), true,
                          database::LogLevel::kSilent));
}

TEST(HandlerTest, RegistersEveryTaskTypeInOrderAndRoutesToIt) {
  LogCapture log;
  Handler handler = NewHandler(UnconnectedDB(), nullptr, nullptr, log.logger());
  Result<std::shared_ptr<Mux>> mux = handler.RegisterHandlers();
  ASSERT_TRUE(mux.ok()) << mux.error().message();
  // Both must be the same object, or tasks sent through GetMux would miss the registered handlers.
  EXPECT_EQ(mux->get(), handler.GetMux().get());

  struct Registered {
    const char* message;
    const char* task_type;
  };
  const std::vector<Registered> expected = {
      {"注册邮件发送任务处理器", "email:send"},
      {"注册数据同步任务处理器", "data:sync"},
      {"注册 SIM 状态同步任务处理器", "sim:status:sync"},
      {"注册 IoT 卡导入任务处理器", "iot_card:import"},
      {"注册设备导入任务处理器", "device:import"},
  };
  auto entries = log.Entries();
  // There is one entry per task type plus the closing one, which has no fields.
  ASSERT_EQ(entries.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i]["msg"], expected[i].message);
    EXPECT_EQ(LogCapture::FieldKeys(entries[i]), (std::vector<std::string>{"task_type"}));
    EXPECT_EQ(entries[i]["task_type"], expected[i].task_type);
  }
  EXPECT_EQ(entries.back()["msg"], "所有任务处理器注册完成");
  EXPECT_TRUE(LogCapture::FieldKeys(entries.back()).empty());

  struct Routed {
    const char* type;
    const char* rejection;  // the entry that only the intended handler writes
  };
  // Patterns match by prefix: "email:sender" reaches the "email:send" handler even though no
  // separator follows the pattern, and "data:sync:incremental" reaches "data:sync".
  for (const Routed& r : {Routed{"email:send", "邮件任务载荷验证失败"},
                          Routed{"email:sender", "邮件任务载荷验证失败"},
                          Routed{"data:sync:incremental", "数据同步任务载荷验证失败"},
                          Routed{"sim:status:sync", "SIM 状态同步任务载荷验证失败"}}) {
    // "{}" is valid JSON without any fields, so it gets past decoding and fails in validation.
    // Such a task cannot succeed later, which is why the error must carry kSkipRetry.
    Status st = handler.GetMux()->ProcessTask(Context::Background(), MakeTask(r.type, "{}"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(taskq::kSkipRetry)) << r.type;
    EXPECT_EQ(log.Entries().back()["msg"], r.rejection) << r.type;
  }
}

// A payload over the limit is given up before any handler sees it; one at the limit is routed.
TEST(HandlerTest, PayloadsOverTheLimitAreGivenUpUnread) {
  LogCapture log;
  // The last argument sets the payload limit to 64 bytes.
  Handler handler = NewHandler(UnconnectedDB(), nullptr, nullptr, log.logger(), 64);
  ASSERT_TRUE(handler.RegisterHandlers().ok());
  // Registration logs too, so its entries are counted first to isolate what the oversized task
  // adds.
  const size_t registered = log.Entries().size();

  // The 65 blanks are one byte over the limit and are not valid JSON either. A handler that saw
  // them would log its own complaint, so exactly one new entry shows that the mux stopped the
  // task.
  taskq::Task task = MakeTask("sim:status:sync", std::string(65, ' '));
  task.id = "t-1";
  Status over = handler.GetMux()->ProcessTask(Context::Background(), task);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(taskq::kSkipRetry));
  EXPECT_EQ(over.error().message(), "任务载荷过大: 65 字节，上限 64 字节");
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), registered + 1);
  EXPECT_TRUE(LogCapture::HasLevel(entries.back(), logger::Level::kError));
  EXPECT_EQ(entries.back()["msg"], "任务载荷过大，已放弃");
  EXPECT_EQ(entries.back()["task_type"], "sim:status:sync");
  EXPECT_EQ(entries.back()["task_id"], "t-1");
  EXPECT_EQ(entries.back()["payload_size"], 65);
  EXPECT_EQ(entries.back()["max_payload_size"], 64);

  // Two braces and 62 blanks make exactly 64 bytes. Blanks after a JSON value are allowed, so the
  // payload decodes and the handler's validation message proves that it was routed.
  Status at_limit = handler.GetMux()->ProcessTask(
      Context::Background(), MakeTask("sim:status:sync", "{}" + std::string(62, ' ')));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(log.Entries().back()["msg"], "SIM 状态同步任务载荷验证失败");
}

TEST(HandlerTest, ASecondRegistrationIsReportedAsAnError) {
  LogCapture log;
  Handler handler = NewHandler(UnconnectedDB(), nullptr, nullptr, log.logger());
  ASSERT_TRUE(handler.RegisterHandlers().ok());
  const size_t logged = log.Entries().size();
  Result<std::shared_ptr<Mux>> again = handler.RegisterHandlers();
  ASSERT_FALSE(again.ok());
  // "email:send" is registered first, so it is the pattern that collides, and the message must
  // name it in quotes.
  EXPECT_NE(again.error().message().find(R"("email:send")"), std::string::npos)
      << again.error().message();
  // The second call must fail before it logs any registration, so the number of entries stays the
  // same.
  EXPECT_EQ(log.Entries().size(), logged);
}

}  // namespace
}  // namespace tarven::queue
