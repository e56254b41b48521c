// Request tasks through the real worker binary: routing, the idempotency lock, retries and
// archiving, and the queue server's reaction to signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "e2e/worker_fixture.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using taskq::TaskState;

class WorkerTasksTest : public WorkerFixture {
 protected:
  // Database 2 is reserved for this binary; the start-up tests use 1 and the import tests 3.
  WorkerTasksTest() : WorkerFixture(2) {}

  // Options that keep a completed task in Redis for an hour, so that WaitForState can still see it
  // in the completed state.
  static taskq::EnqueueOptions Kept() {
    taskq::EnqueueOptions o;
    o.retention = std::chrono::hours(1);
    return o;
  }
};

// Both tasks carry the same request id and both must end as completed: a repeat is a success
// without work, not an error. The fixed id can be reused in every run because SetUp flushes the
// Redis database, and the lock key with it.
TEST_F(WorkerTasksTest, EmailIsSentOnceAndARepeatedRequestIsSkipped) {
  StartWorker();
  const std::string payload =
      R"({"request_id":"e2e-mail-1","to":"ops@example.com","subject":"s","body":"b"})";
  auto first = Enqueue("email:send", payload, Kept());
  EXPECT_EQ(WaitForState("default", first.id, TaskState::kCompleted).state, TaskState::kCompleted);
  auto second = Enqueue("email:send", payload, Kept());
  EXPECT_EQ(WaitForState("default", second.id, TaskState::kCompleted).state, TaskState::kCompleted);
  // The log is read once below, so the skip message must be there first; otherwise its position
  // would be npos and the order check would pass without it.
  ASSERT_TRUE(WaitForLog("任务已执行，跳过（幂等性）"));

  std::string log = Log();
  const std::string start_line = "\"msg\":\"开始处理邮件发送任务\",\"request_id\":\"e2e-mail-1\"";
  auto start = log.find(start_line);
  auto sent = log.find("\"msg\":\"邮件发送成功\",\"request_id\":\"e2e-mail-1\"");
  auto skipped = log.find("\"msg\":\"任务已执行，跳过（幂等性）\",\"request_id\":\"e2e-mail-1\"");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(sent, std::string::npos) << log;
  EXPECT_LT(start, sent);
  EXPECT_LT(sent, skipped);
  // Searching from one character past the first match finds a second start line if there is one.
  EXPECT_EQ(log.find(start_line, start + 1), std::string::npos) << "sent twice";
  // The lock has to outlast the task by about a day: 24 h are 86400 s, and the bound of 86000
  // leaves 400 s for the test itself to run.
  auto ttl = redis_->Command(Ctx(), {"TTL", "task:lock:e2e-mail-1"});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 86000);
  EXPECT_EQ(StopWorker(), 0);
}

TEST_F(WorkerTasksTest, EmailEnqueuedWithTheQueueToolIsProcessed) {
  StartWorker();
  RedisServer redis;
  // The tool gets the Redis settings and nothing else, so enqueueing must work without a database
  // or a JWT key. The database number has to be the fixture's own, or the worker would not see the
  // task.
  ChildProcess cli(
      {TARVEN_QUEUE_BIN, "enqueue", "email:send",
       R"({"request_id":"e2e-cli-1","to":"a@b.c","subject":"s","body":"两字"})", "--json"},
      {{"TARVEN_REDIS_ADDRESS", redis.host},
       {"TARVEN_REDIS_PORT", std::to_string(redis.port)},
       {"TARVEN_REDIS_DB", std::to_string(redis_db_)}},
      dir_);
  auto status = cli.Wait(20s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << cli.Stderr();
  ASSERT_TRUE(WaitForLog("邮件发送成功"));
  std::string log = Log();
  EXPECT_NE(
      log.find("\"msg\":\"开始处理邮件发送任务\",\"request_id\":\"e2e-cli-1\",\"to\":\"a@b.c\","
               "\"subject\":\"s\",\"cc_count\":0,\"attachments_count\":0}"),
      std::string::npos)
      << log;
  EXPECT_EQ(StopWorker(), 0);
}

// With no retries allowed, the first failure is already the last one and the task is archived
// without a retry delay.
TEST_F(WorkerTasksTest, UnroutableTypeFailsAndIsArchivedWhenRetriesAreUsedUp) {
  StartWorker();
  taskq::EnqueueOptions o;
  o.max_retry = 0;
  auto task = Enqueue("sms:send", "{}", o);
  auto archived = WaitForState("default", task.id, TaskState::kArchived);
  EXPECT_EQ(archived.state, TaskState::kArchived);
  EXPECT_EQ(archived.last_error, "handler not found for task \"sms:send\"");
  EXPECT_EQ(StopWorker(), 0);
}

// The options are left at their defaults, unlike in the test above, so the archiving must come
// from the worker treating a bad payload as final. Zero retries confirms it.
TEST_F(WorkerTasksTest, InvalidPayloadIsArchivedWithoutRetry) {
  StartWorker();
  auto task = Enqueue("email:send", R"({"request_id":"e2e-mail-2","to":"no-at-sign"})");
  auto archived = WaitForState("default", task.id, TaskState::kArchived);
  EXPECT_EQ(archived.state, TaskState::kArchived);
  EXPECT_EQ(archived.retried, 0);
  ASSERT_TRUE(WaitForLog("邮件任务载荷验证失败"));
  EXPECT_NE(Log().find("\"error\":\"邮箱格式无效\""), std::string::npos) << Log();
  EXPECT_EQ(StopWorker(), 0);
}

// A batch size of 1 over a month of dates makes the sync run long enough to still be busy when the
// signal arrives.
TEST_F(WorkerTasksTest, SigtermDuringALongDataSyncPutsItBackAsPending) {
  StartWorker();
  auto task = Enqueue("data:sync", R"({"request_id":"e2e-sync-1","sync_type":"sim_status",)"
                                   R"("start_date":"2026-01-01","end_date":"2026-01-31",)"
                                   R"("batch_size":1})");
  ASSERT_TRUE(WaitForLog("开始处理数据同步任务"));
  EXPECT_EQ(StopWorker(), 0);  // waits the 8 s shutdown wait, then requeues
  // The process has ended by now, so a short limit is enough. The interrupted run must not be
  // counted as a retry.
  auto back = WaitForState("default", task.id, TaskState::kPending, 1s);
  EXPECT_EQ(back.state, TaskState::kPending);
  EXPECT_EQ(back.retried, 0);
  std::string log = Log();
  EXPECT_LT(log.find("正在关闭 Worker 服务器..."), log.find("Worker 服务器已停止"));
}

// By default SIGTSTP suspends a process. The worker must handle it instead: keep running, take no
// new tasks and still obey SIGTERM.
TEST_F(WorkerTasksTest, SigtstpStopsFetchingAndSigtermStillShutsDown) {
  StartWorker();
  WaitForServers();  // the queue server reacts to SIGTSTP once it is processing
  worker_->Signal(SIGTSTP);
  // Gives the worker time to act on the signal before the task is enqueued; otherwise it might
  // still fetch it.
  std::this_thread::sleep_for(500ms);
  auto task =
      Enqueue("email:send", R"({"request_id":"e2e-mail-3","to":"a@b.c","subject":"s","body":"b"})");
  // Leaves a worker that is still fetching ample time to pick the task up, so that a pending task
  // afterwards means something.
  std::this_thread::sleep_for(3s);
  // A zero timeout only asks whether the process has ended; no value means that it is still there.
  EXPECT_FALSE(worker_->Wait(0ms).has_value()) << "SIGTSTP must not suspend or end the worker";
  EXPECT_EQ(WaitForState("default", task.id, TaskState::kPending, 100ms).state,
            TaskState::kPending);
  EXPECT_EQ(Log().find("开始处理邮件发送任务"), std::string::npos);
  EXPECT_EQ(StopWorker(), 0);
}

// The log shows the configured 0, while the server's registration in Redis shows the 10 slots it
// really uses. Both are checked because they come from different places.
TEST_F(WorkerTasksTest, ConcurrencyZeroIsLoggedAsConfiguredAndRunsTenSlots) {
  StartWorker({{"TARVEN_QUEUE_CONCURRENCY", "0"}});
  EXPECT_NE(Log().find("\"msg\":\"Worker 服务器配置完成\",\"concurrency\":0,"), std::string::npos)
      << Log();
  std::vector<taskq::ServerStatus> servers = WaitForServers();
  // SetUp flushed the database, so a single registration is expected. The assertion also protects
  // the index access below.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].concurrency, 10);
  EXPECT_EQ(StopWorker(), 0);
}

}  // namespace
}  // namespace tarven::testing
