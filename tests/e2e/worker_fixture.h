// A worker process with its own Redis database and log file, and the queue tools a test needs
// to drive it the way the API service and an operator would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "e2e/process.h"
#include "e2e/worker_env.h"
#include "redis/client.h"
#include "taskq/client.h"
#include "taskq/inspector.h"
#include "testing/servers.h"

namespace tarven::testing {

class WorkerFixture : public ::testing::Test {
 protected:
  explicit WorkerFixture(int redis_db) : redis_db_(redis_db) {}

  void SetUp() override {
    TARVEN_REQUIRE_REDIS();
    TARVEN_REQUIRE_POSTGRES();
    dir_ = MakeTempDir("worker-e2e-");
    redis::Options options;
    options.address = RedisServer().address();
    options.db = redis_db_;
    redis_ = std::make_unique<redis::Client>(options);
    ASSERT_TRUE(redis_->Command(Ctx(), {"FLUSHDB"}).ok());
    client_ = std::make_unique<taskq::Client>(*redis_);
    inspector_ = std::make_unique<taskq::Inspector>(*redis_);
  }

  void TearDown() override {
    worker_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(10)); }

  std::map<std::string, std::string> Env() const { return WorkerEnv(dir_, redis_db_); }

  // Starts the worker and waits until it has started its queue server.
  void StartWorker(const std::map<std::string, std::string>& overrides = {}) {
    auto env = Env();
    for (const auto& [k, v] : overrides)
      env[k] = v;
    worker_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{TARVEN_WORKER_BIN}, env, dir_);
    ASSERT_TRUE(WaitForLog("Worker 服务器已启动")) << Log() << worker_->Stderr();
  }

  std::string Log() const { return ReadFile(dir_ + "/logs/app.log"); }

  bool WaitForLog(const std::string& msg,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitForFileContaining(dir_ + "/logs/app.log", "\"msg\":\"" + msg + "\"", timeout);
  }

  // Stops the worker with SIGTERM and returns its exit code.
  int StopWorker() {
    worker_->Signal(SIGTERM);
    auto status = worker_->Wait(std::chrono::seconds(40));
    return status ? status->code : -1;
  }

  taskq::TaskInfo Enqueue(const std::string& type, const std::string& payload,
                          taskq::EnqueueOptions options = {}) {
    auto info = client_->Enqueue(Ctx(), type, payload, options);
    EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error().message());
    return info.ok() ? *info : taskq::TaskInfo{};
  }

  // Polls the task until it reaches `state` or `timeout` passes; returns its last reading.
  taskq::TaskInfo WaitForState(const std::string& queue, const std::string& id,
                               taskq::TaskState state,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    taskq::TaskInfo last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto task = inspector_->GetTask(Ctx(), queue, id);
      if (task.ok()) {
        last = *task;
        if (task->state == state) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

  // The queue servers registered in Redis, once at least one is (or after 10 s).
  std::vector<taskq::ServerStatus> WaitForServers() {
    for (int i = 0; i < 200; ++i) {
      auto servers = inspector_->Servers(Ctx());
      if (servers.ok() && !servers->empty()) return *servers;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  int redis_db_;
  std::string dir_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<taskq::Client> client_;
  std::unique_ptr<taskq::Inspector> inspector_;
  std::unique_ptr<ChildProcess> worker_;
};

}  // namespace tarven::testing
