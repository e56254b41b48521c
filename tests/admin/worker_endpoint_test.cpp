// The endpoint inside the real worker binary: off by default, a port that cannot be bound stops
// the start-up like an unreachable Redis does, and its metrics count the tasks the worker ran.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/http_client.h"
#include "e2e/worker_fixture.h"
#include "metrics/exposition_check.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;
using taskq::TaskState;

class WorkerEndpointTest : public WorkerFixture {
 protected:
  WorkerEndpointTest() : WorkerFixture(11) {}

  // A strict read of /metrics (from loopback, so without a token).
  static Exposition Scrape(int port) {
    HttpReply reply = Send(port, HttpCall{"GET", "/metrics", {}, ""});
    EXPECT_EQ(reply.status, 200) << reply.body;
    Result<Exposition> parsed = ParseStrictly(reply.body);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << reply.body;
    return parsed.ok() ? *parsed : Exposition{};
  }
};

TEST_F(WorkerEndpointTest, OffUnlessEnabled) {
  StartWorker();
  EXPECT_EQ(Log().find("管理接口已启动"), std::string::npos) << Log();
  EXPECT_EQ(StopWorker(), 0);
}

TEST_F(WorkerEndpointTest, PortInUseIsFatalAndTheTokenIsNeverShown) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto env = Env();
  env["TARVEN_ADMIN_ENABLED"] = "true";
  env["TARVEN_ADMIN_PORT"] = port;
  env["TARVEN_ADMIN_TOKEN"] = "e2e-admin-secret-4711-abcdef";
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(30s);
  close(taken);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"启动管理接口失败\",\"error\":\"listen on 127.0.0.1:" + port),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Worker 服务器已启动"), std::string::npos);
  EXPECT_EQ(log.find("e2e-admin-secret-4711"), std::string::npos);
  EXPECT_EQ(worker.Stderr().find("e2e-admin-secret-4711"), std::string::npos);
}

TEST_F(WorkerEndpointTest, MetricsCountTheTasksTheWorkerRan) {
  const int port = FreeLoopbackPort();
  StartWorker({{"TARVEN_ADMIN_ENABLED", "true"}, {"TARVEN_ADMIN_PORT", std::to_string(port)}});
  taskq::EnqueueOptions kept, retries;
  kept.retention = 1h;
  retries.max_retry = 3;
  auto sent = Enqueue(
      "email:send",
      R"({"request_id":"e2e-metrics-1","to":"ops@example.com","subject":"s","body":"b"})", kept);
  auto invalid = Enqueue("email:send", R"({"request_id":"e2e-metrics-2","to":"no-at-sign"})");
  auto unroutable = Enqueue("sms:send", "{}", retries);
  EXPECT_EQ(WaitForState("default", sent.id, TaskState::kCompleted).state, TaskState::kCompleted);
  EXPECT_EQ(WaitForState("default", invalid.id, TaskState::kArchived).state, TaskState::kArchived);
  EXPECT_EQ(WaitForState("default", unroutable.id, TaskState::kRetry).state, TaskState::kRetry);

  // An outcome is counted just after Redis shows it: scrape until the last one is in.
  const LabelMap mail = {{"queue", "default"}, {"type", "email:send"}};
  const LabelMap other = {{"queue", "default"}, {"type", "other"}};
  Exposition e;
  for (int i = 0; i < 100; ++i) {
    e = Scrape(port);
    if (e.Value("tarven_tasks_succeeded_total", mail) == 1 &&
        e.Value("tarven_tasks_archived_total", mail) == 1 &&
        e.Value("tarven_tasks_retried_total", other) == 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(e.Value("tarven_tasks_started_total", mail), 2);
  EXPECT_EQ(e.Value("tarven_tasks_succeeded_total", mail), 1);
  EXPECT_EQ(e.Value("tarven_tasks_archived_total", mail), 1);
  EXPECT_EQ(e.Value("tarven_tasks_failed_total", mail), 1);
  EXPECT_EQ(e.Value("tarven_tasks_retried_total", mail), 0);
  EXPECT_EQ(e.Value("tarven_tasks_started_total", other), 1);
  EXPECT_EQ(e.Value("tarven_tasks_retried_total", other), 1);
  EXPECT_EQ(e.Value("tarven_tasks_failed_total", other), 1);
  EXPECT_EQ(e.Value("tarven_task_duration_seconds_count", {{"type", "email:send"}}), 2);
  EXPECT_EQ(e.Value("tarven_task_duration_seconds_count", {{"type", "other"}}), 1);
  double busy = 0;
  for (const ParsedSample& slot : e.Samples("tarven_worker_slot_busy"))
    busy += slot.value;
  EXPECT_EQ(busy, 0) << "every slot is idle again";
  // The worker's own counts agree with the queue's counters in Redis.
  EXPECT_EQ(e.Value("tarven_queue_processed_today", {{"queue", "default"}}), 3);
  // The pools' figures are read from the pools themselves at each scrape: the PostgreSQL pool
  // and the shared Redis client, which the e-mail task's lock used.
  EXPECT_EQ(e.Value("tarven_pool_max_connections", {{"pool", "postgres"}}), 25);
  EXPECT_GE(e.Value("tarven_pool_connections", {{"pool", "postgres"}, {"state", "idle"}}), 1);
  EXPECT_EQ(e.Value("tarven_pool_max_connections", {{"pool", "redis"}}), 10);
  EXPECT_GE(e.Value("tarven_pool_connections", {{"pool", "redis"}, {"state", "idle"}}), 1);
  EXPECT_EQ(StopWorker(), 0);
}

}  // namespace
}  // namespace tarven::testing
