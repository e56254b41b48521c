// The idempotency lock against a real Redis, alone and through the two handlers that take it.
#include "task/task_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "constants/constants.h"
#include "task/email.h"
#include "task/log_capture.h"
#include "task/make_task.h"
#include "task/sim.h"
#include "taskq/handler.h"
#include "testing/servers.h"

namespace tarven::task {
namespace {

using testing::LogCapture;
using testing::MakeTask;

// The handlers are given the client as a shared pointer, while acquireLock and RunOnceForRequest
// get a reference to it.
std::shared_ptr<redis::Client> NewClient(std::string address) {
  redis::Options options;
  options.address = std::move(address);
  return std::make_shared<redis::Client>(std::move(options));
}

// Gives each test its own client and removes the locks it took. Tests must get their identifiers
// from NewRequestID, which records them for TearDown: a lock kept after success lasts about a day
// and would otherwise stay behind on the shared server.
class TaskLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_REDIS();
    redis_ = NewClient(tarven::testing::RedisServer().address());
  }

  void TearDown() override {
    // If SetUp ended before creating the client, no identifier has been recorded either, so the
    // loop does not touch the null pointer. Deleting a lock that is already gone does no harm.
    for (const std::string& id : request_ids_) {
      (void)redis_->Command(Context::Background(), {"DEL", constants::RedisTaskLockKey(id)});
    }
  }

  // A request identifier that no other test, nor another run sharing the server, uses.
  std::string NewRequestID() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The index is the list's size before the push, so the first identifier of process 4321 ends
    // in ":4321:0" and the second in ":4321:1".
    request_ids_.push_back(std::string("task-lock-test:") + info->name() + ":" +
                           std::to_string(getpid()) + ":" + std::to_string(request_ids_.size()));
    return request_ids_.back();
  }

  // A failed command is recorded as a test failure besides returning false; otherwise a broken
  // connection would satisfy a test that expects the lock to be gone.
  bool LockExists(const std::string& id) {
    auto reply =
        redis_->Command(Context::Background(), {"EXISTS", constants::RedisTaskLockKey(id)});
    EXPECT_TRUE(reply.ok());
    return reply.ok() && reply->integer == 1;
  }

  // Remaining life in seconds. Redis itself answers -2 for a missing key and -1 for a key without
  // expiry, so -100 marks a failed command. All three fail the checks against 86390.
  int64_t LockTTL(const std::string& id) {
    auto reply = redis_->Command(Context::Background(), {"TTL", constants::RedisTaskLockKey(id)});
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply->integer : -100;
  }

  std::shared_ptr<redis::Client> redis_;
  std::vector<std::string> request_ids_;
};

// `extra` is raw JSON placed before the closing brace, so it has to begin with a comma, as in
// ,"cc":["a@x"]. The identifier is not escaped and must not contain quotes or backslashes.
std::string EmailTask(const std::string& request_id, const std::string& extra = "") {
  return R"({"request_id":")" + request_id +
         R"(","to":"ops@example.com","subject":"月报","body":"你好")" + extra + "}";
}

// Numbers the ICCIDs from 0: a count of 3 gives ["0","1","2"], and 0 gives an empty list.
std::string SIMTask(const std::string& request_id, int iccids, bool force_sync = false) {
  std::string list;
  for (int i = 0; i < iccids; ++i)
    list += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
  return R"({"request_id":")" + request_id + R"(","iccids":[)" + list +
         "],\"force_sync\":" + (force_sync ? "true" : "false") + "}";
}

TEST_F(TaskLockTest, TakenOnceThenHeldForADay) {
  const std::string key = constants::RedisTaskLockKey(NewRequestID());
  Result<bool> first = acquireLock(Context::Background(), *redis_, key);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  Result<bool> second = acquireLock(Context::Background(), *redis_, key);
  ASSERT_TRUE(second.ok());
  // A lock held by someone else is a successful result holding false, which keeps it apart from a
  // Redis failure.
  EXPECT_FALSE(*second);

  auto value = redis_->Command(Context::Background(), {"GET", key});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->str, "1");
  // A day is 86400 seconds; the bound leaves ten seconds for the commands since the lock was
  // taken.
  EXPECT_GT(LockTTL(request_ids_.back()), 86390);
}

TEST_F(TaskLockTest, ConcurrentTakersGetItExactlyOnce) {
  const std::string key = constants::RedisTaskLockKey(NewRequestID());
  // Both counters are written by several threads at once, hence atomic. Errors are counted apart,
  // so that a failed command is not mistaken for a taker that lost the race.
  std::atomic<int> taken = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<bool> locked = acquireLock(Context::Background(), *redis_, key);
      if (!locked.ok()) ++failed;
      if (locked.ok() && *locked) ++taken;
    });
  }
  // Joining comes before the counters are read, and before the locals that the threads hold by
  // reference go away.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(taken, 1);
}

TEST_F(TaskLockTest, FailedWorkGivesTheLockBackAndSuccessKeepsIt) {
  LogCapture log;
  const std::string id = NewRequestID();
  // Counts runs of the work across all three calls. The first fails and releases the lock, the
  // second succeeds and keeps it, the third finds it held and does nothing, so the total is 2.
  int runs = 0;
  Status failed = RunOnceForRequest(Context::Background(), *redis_, log.logger(), id,
                                    logger::String("to", "x"), [&]() -> Status {
                                      ++runs;
                                      return Error("boom");
                                    });
  ASSERT_FALSE(failed.ok());
  // The error of the work reaches the caller unchanged.
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_FALSE(LockExists(id));

  auto succeed = [&]() -> Status {
    ++runs;
    return Ok();
  };
  EXPECT_TRUE(RunOnceForRequest(Context::Background(), *redis_, log.logger(), id,
                                logger::String("to", "x"), succeed)
                  .ok());
  // A skipped repeat reports success, so the queue has no reason to retry it.
  EXPECT_TRUE(RunOnceForRequest(Context::Background(), *redis_, log.logger(), id,
                                logger::String("to", "x"), succeed)
                  .ok());
  EXPECT_EQ(runs, 2);
  EXPECT_GT(LockTTL(id), 86390);
}

TEST_F(TaskLockTest, EmailSendLogsItsStartAndSuccessAndKeepsTheLock) {
  // At info level the simulated send is filtered out, which is why exactly two entries are
  // expected below. The second capture, created without a level, does show it.
  LogCapture info(logger::Level::kInfo);
  EmailHandler handler(redis_, info.logger());
  const std::string id = NewRequestID();
  Status st = handler.HandleEmailSend(
      Context::Background(),
      MakeTask("email:send", EmailTask(id, R"(,"cc":["a@x","b@x","c@x"],"attachments":[])")));
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto entries = info.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "开始处理邮件发送任务");
  EXPECT_EQ(
      LogCapture::FieldKeys(entries[0]),
      (std::vector<std::string>{"request_id", "to", "subject", "cc_count", "attachments_count"}));
  EXPECT_EQ(entries[0]["request_id"], id);
  EXPECT_EQ(entries[0]["subject"], "月报");
  EXPECT_EQ(entries[0]["cc_count"], 3);
  EXPECT_EQ(entries[0]["attachments_count"], 0);
  EXPECT_EQ(entries[1]["msg"], "邮件发送成功");
  EXPECT_EQ(LogCapture::FieldKeys(entries[1]), (std::vector<std::string>{"request_id", "to"}));
  EXPECT_GT(LockTTL(id), 86390);

  LogCapture debug;
  EmailHandler debug_handler(redis_, debug.logger());
  // Needs a new identifier: the lock of the first email is still held and would turn this send
  // into a skip.
  ASSERT_TRUE(
      debug_handler
          .HandleEmailSend(Context::Background(), MakeTask("email:send", EmailTask(NewRequestID())))
          .ok());
  auto sent = debug.Entries("模拟邮件发送");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(sent[0]),
            (std::vector<std::string>{"to", "subject", "body_length"}));
  // The length is in bytes: the body has two Chinese characters of three UTF-8 bytes each.
  EXPECT_EQ(sent[0]["body_length"], 6);
}

TEST_F(TaskLockTest, EmailAndSIMSyncShareTheLockOfARequest) {
  const std::string id = NewRequestID();
  LogCapture log;
  EmailHandler email(redis_, log.logger());
  SIMHandler sim(nullptr, redis_, log.logger());
  ASSERT_TRUE(
      email.HandleEmailSend(Context::Background(), MakeTask("email:send", EmailTask(id))).ok());
  // Its size is the index at which the entries of the two skipped runs begin.
  const std::vector<std::string> first_run = log.Messages();

  // The lock depends on the request identifier and not on the task type, so the email sent before
  // blocks this sync. Passing true for force_sync does not get around the lock.
  ASSERT_TRUE(sim.HandleSIMStatusSync(Context::Background(),
                                      MakeTask("sim:status:sync", SIMTask(id, 3, true)))
                  .ok());
  ASSERT_TRUE(
      email.HandleEmailSend(Context::Background(), MakeTask("email:send", EmailTask(id))).ok());

  auto entries = log.Entries();
  // Each skipped run adds one entry and no start entry. The message is the same for both handlers;
  // the fields after request_id tell them apart.
  ASSERT_EQ(entries.size(), first_run.size() + 2);
  const auto& sim_skip = entries[first_run.size()];
  const auto& email_skip = entries[first_run.size() + 1];
  EXPECT_EQ(sim_skip["msg"], "任务已执行，跳过（幂等性）");
  EXPECT_EQ(LogCapture::FieldKeys(sim_skip),
            (std::vector<std::string>{"request_id", "iccid_count"}));
  EXPECT_EQ(sim_skip["iccid_count"], 3);
  EXPECT_EQ(email_skip["msg"], "任务已执行，跳过（幂等性）");
  EXPECT_EQ(LogCapture::FieldKeys(email_skip), (std::vector<std::string>{"request_id", "to"}));
  EXPECT_EQ(email_skip["to"], "ops@example.com");
}

TEST_F(TaskLockTest, SIMSyncRunsBatchesOfOneHundred) {
  LogCapture log;
  SIMHandler sim(nullptr, redis_, log.logger());
  const std::string id = NewRequestID();
  ASSERT_TRUE(
      sim.HandleSIMStatusSync(Context::Background(), MakeTask("sim:status:sync", SIMTask(id, 250)))
          .ok());

  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"开始处理 SIM 卡状态同步任务", "同步 SIM 卡状态批次",
                                      "同步 SIM 卡状态批次", "同步 SIM 卡状态批次",
                                      "SIM 卡状态批量同步完成", "SIM 卡状态同步成功"}));
  auto start = log.Entries("开始处理 SIM 卡状态同步任务").at(0);
  EXPECT_EQ(LogCapture::FieldKeys(start),
            (std::vector<std::string>{"request_id", "iccid_count", "force_sync"}));
  EXPECT_EQ(start["force_sync"], false);
  auto batches = log.Entries("同步 SIM 卡状态批次");
  // Columns are start, exclusive end and size; the third batch holds the remaining 50 of 250.
  const int expected[3][3] = {{0, 100, 100}, {100, 200, 100}, {200, 250, 50}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LogCapture::FieldKeys(batches[i]),
              (std::vector<std::string>{"batch_start", "batch_end", "batch_size"}));
    EXPECT_EQ(batches[i]["batch_start"], expected[i][0]);
    EXPECT_EQ(batches[i]["batch_end"], expected[i][1]);
    EXPECT_EQ(batches[i]["batch_size"], expected[i][2]);
  }
  auto done = log.Entries("SIM 卡状态批量同步完成").at(0);
  EXPECT_EQ(done["total_iccids"], 250);
  // The summary reports the planned size of 100, not the 50 of the last batch.
  EXPECT_EQ(done["batch_size"], 100);
  EXPECT_EQ(LogCapture::FieldKeys(log.Entries("SIM 卡状态同步成功").at(0)),
            (std::vector<std::string>{"request_id", "iccid_count"}));
  EXPECT_GT(LockTTL(id), 86390);
}

// A run cut short by its context gives the lock back, so the queue's retry does the work.
TEST_F(TaskLockTest, SIMSyncCancelledMidwayIsRedoneByItsRetry) {
  const std::string id = NewRequestID();
  // The retry reuses this task, so it has the same request identifier and competes for the same
  // lock.
  const taskq::Task task = MakeTask("sim:status:sync", SIMTask(id, 250));
  LogCapture log;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels as soon as the first batch is logged; the check before the second batch then ends the
  // run, leaving one batch entry of the three planned.
  log.OnEntry([cancel = cancel](const std::string& msg) {
    if (msg == "同步 SIM 卡状态批次") cancel();
  });
  SIMHandler sim(nullptr, redis_, log.logger());
  Status st = sim.HandleSIMStatusSync(ctx, task);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().IsExactly(kContextCanceled));
  EXPECT_FALSE(st.error().Is(taskq::kSkipRetry));
  EXPECT_EQ(log.Entries("同步 SIM 卡状态批次").size(), 1u);
  auto failed = log.Entries("SIM 卡状态同步失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::FieldKeys(failed[0]), (std::vector<std::string>{"error", "request_id"}));
  EXPECT_EQ(failed[0]["error"], "context canceled");
  // The lock has to be released although the run's own context has already ended. If it stayed,
  // the retry would be skipped as done and the remaining batches would be lost.
  EXPECT_FALSE(LockExists(id));

  // A separate capture keeps the cancelled run's batch out of the count, which must be 3 and not
  // 4.
  LogCapture retry_log;
  SIMHandler retry(nullptr, redis_, retry_log.logger());
  ASSERT_TRUE(retry.HandleSIMStatusSync(Context::Background(), task).ok());
  EXPECT_EQ(retry_log.Entries("同步 SIM 卡状态批次").size(), 3u);
  EXPECT_EQ(retry_log.Entries("SIM 卡状态同步成功").size(), 1u);
  EXPECT_TRUE(LockExists(id));
}

// Uses plain TEST because the fixture would require a running Redis, while this case needs one
// that cannot be reached.
TEST(TaskLockUnreachableTest, LockErrorIsLoggedAndRetried) {
  // Nothing listens on port 1 of the loopback address.
  auto redis = NewClient("127.0.0.1:1");
  LogCapture log;
  EmailHandler email(redis, log.logger());
  Status st = email.HandleEmailSend(Context::Background(),
                                    MakeTask("email:send", EmailTask("unreachable")));
  ASSERT_FALSE(st.ok());
  // Only the prefix is compared, since the rest of the text comes from the connection failure.
  EXPECT_TRUE(st.error().message().starts_with("设置 Redis 锁失败: ")) << st.error().message();
  // An outage may pass, so unlike a rejected payload this error must leave the retry open.
  EXPECT_FALSE(st.error().Is(taskq::kSkipRetry));
  auto entries = log.Entries();
  // No start entry appears: without the lock the send does not begin.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "获取任务锁失败");
  EXPECT_EQ(LogCapture::FieldKeys(entries[0]), (std::vector<std::string>{"error", "request_id"}));
  EXPECT_EQ(entries[0]["error"], st.error().message());
  EXPECT_EQ(entries[0]["request_id"], "unreachable");
}

}  // namespace
}  // namespace tarven::task
