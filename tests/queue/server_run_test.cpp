// The worker's queue server against a real Redis: it runs what is enqueued and stops once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/server.h"
#include "task/log_capture.h"
#include "taskq/client.h"
#include "taskq/errors.h"
#include "testing/servers.h"

namespace tarven::queue {
namespace {

using testing::LogCapture;

TEST(ServerRunTest, RunsEnqueuedTasksUntilShutdownThenRefusesToRunAgain) {
  TARVEN_REQUIRE_REDIS();
  redis::Options options;
  options.address = tarven::testing::RedisServer().address();
  redis::Client redis(options);
  // The process id in the name keeps two test processes on one Redis from taking each other's
  // task.
  const std::string queue = "queue-server-run-test-" + std::to_string(getpid());
  config::QueueConfig cfg;
  cfg.concurrency = 2;
  cfg.queues = {{queue, 1}};
  LogCapture log;
  std::unique_ptr<Server> server = NewServer(redis, cfg, log.logger());

  // The promise carries the payload from the worker's thread to this one. It can be set only once,
  // since a second set_value throws, so the test enqueues a single task.
  std::promise<std::string> handled;
  taskq::HandlerFunc handler([&](const Context&, const taskq::Task& task) {
    handled.set_value(task.payload);
    return Ok();
  });
  // Starts as an error so that the final check passes only if Run has returned and stored an ok
  // status. Run blocks, so it gets its own thread.
  Status ran = Error("not run");
  std::thread runner([&] { ran = server->Run(handler); });

  taskq::Client client(redis);
  taskq::EnqueueOptions enqueue;
  enqueue.queue = queue;
  enqueue.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(client.Enqueue(Context::Background(), "probe", "payload-1", enqueue).ok());
  std::future<std::string> payload = handled.get_future();
  ASSERT_EQ(payload.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(payload.get(), "payload-1");

  // Shutdown from two threads at once: one graceful stop, both return when it is complete.
  std::thread second([&] { server->Shutdown(); });
  server->Shutdown();
  second.join();
  // After the join, ran can be read without a lock, because the thread that wrote it has ended.
  runner.join();
  EXPECT_TRUE(ran.ok()) << ran.error().message();

  // Once shut down, the server stays down: a second Run comes back with kServerState instead of
  // serving again.
  Status again = server->Run(handler);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(taskq::kServerState));

  std::vector<std::string> messages = log.Messages();
  // The first run and its two Shutdown calls log five lines (0 to 4): one start, two closing and
  // two closed. The refused Run adds its own start at 5 and its failure at 6. The two stops may
  // interleave, so their lines are counted, not placed.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "Worker 服务器启动中...");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Worker 服务器关闭中..."), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Worker 服务器已关闭"), 2);
  EXPECT_EQ(messages[5], "Worker 服务器启动中...");
  EXPECT_EQ(messages[6], "Worker 服务器运行失败");
  auto failed = log.Entries("Worker 服务器运行失败").at(0);
  EXPECT_EQ(LogCapture::FieldKeys(failed), (std::vector<std::string>{"error"}));
  EXPECT_EQ(failed["error"], again.error().message());
}

// A stop that comes while the worker is still starting (before its first Run) is no failure.
TEST(ServerRunTest, ShutdownBeforeTheFirstRunMakesRunReturnWithoutError) {
  TARVEN_REQUIRE_REDIS();
  redis::Options options;
  options.address = tarven::testing::RedisServer().address();
  redis::Client redis(options);
  LogCapture log;
  std::unique_ptr<Server> server = NewServer(redis, config::QueueConfig{}, log.logger());
  server->Shutdown();
  taskq::HandlerFunc handler([](const Context&, const taskq::Task&) { return Ok(); });
  // Runs on the test's own thread: a Run that ignored the earlier Shutdown would block here.
  Status ran = server->Run(handler);
  EXPECT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_TRUE(log.Entries("Worker 服务器运行失败").empty());
}

}  // namespace
}  // namespace tarven::queue
