// The worker binary's start-up and shutdown as an operator sees them: exit statuses, standard
// error and the log file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "e2e/process.h"
#include "e2e/worker_env.h"
#include "testing/servers.h"

namespace tarven::testing {
namespace {

using namespace std::chrono_literals;

// Differs from the 2 and 3 of the other worker tests, so their queues are not touched when the
// binaries run side by side.
constexpr int kRedisDb = 1;

// Does not build on WorkerFixture, whose SetUp requires Redis and PostgreSQL. Here only the
// SIGTERM test needs them, and it asks for them itself.
class WorkerStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("worker-startup-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string LogPath() const { return dir_ + "/logs/app.log"; }

  std::string dir_;
};

// The environment is empty, so no log path is configured either. The file under /app is looked up
// before and after, which keeps the check valid on a machine where it already exists.
TEST_F(WorkerStartupTest, NoEnvironmentAbortsWithTheSixMissingKeys) {
  bool had_app_logs = std::filesystem::exists("/app/logs/app.log");
  ChildProcess worker({TARVEN_WORKER_BIN}, {}, dir_);
  auto status = worker.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  // Comparing the whole output proves that the missing keys are reported together in this order
  // and that nothing else is printed.
  EXPECT_EQ(worker.Stderr(),
            "加载配置失败: 缺少必填配置项:\n"
            "  - database.host (环境变量: TARVEN_DATABASE_HOST)\n"
            "  - database.user (环境变量: TARVEN_DATABASE_USER)\n"
            "  - database.password (环境变量: TARVEN_DATABASE_PASSWORD)\n"
            "  - database.dbname (环境变量: TARVEN_DATABASE_DBNAME)\n"
            "  - redis.address (环境变量: TARVEN_REDIS_ADDRESS)\n"
            "  - jwt.secret_key (环境变量: TARVEN_JWT_SECRET_KEY)\n");
  EXPECT_EQ(std::filesystem::exists("/app/logs/app.log"), had_app_logs);
}

// 0 lies just below the valid range of 1 to 65535. The absent log file shows that the
// configuration is checked before logging is set up.
TEST_F(WorkerStartupTest, OutOfRangeValueAbortsBeforeLogging) {
  auto env = WorkerEnv(dir_, kRedisDb);
  env["TARVEN_REDIS_PORT"] = "0";
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(worker.Stderr(),
            "加载配置失败: invalid configuration: redis.port: port number out of range "
            "(current value: 0, expected: 1-65535)\n");
  EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// Redis must be tried before PostgreSQL. The database host is replaced as well, and the log must
// not mention PostgreSQL at all, so a change in the start-up order shows up here.
TEST_F(WorkerStartupTest, UnreachableRedisIsFatal) {
  auto env = WorkerEnv(dir_, kRedisDb);
  env["TARVEN_REDIS_ADDRESS"] = "127.0.0.1";
  env["TARVEN_REDIS_PORT"] = "1";               // nothing listens on port 1
  env["TARVEN_DATABASE_HOST"] = "203.0.113.1";  // must never be contacted
  ChildProcess worker({TARVEN_WORKER_BIN}, env, dir_);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  std::string log = ReadFile(LogPath());
  auto start = log.find("\"msg\":\"Worker 服务启动中...\"");
  auto fatal = log.find("\"msg\":\"连接 Redis 失败\",\"error\":");
  // Both positions are asserted before they are compared: npos is the largest size_t, so a missing
  // fatal line would otherwise pass as coming later.
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(start, fatal);
  EXPECT_NE(log.find("FATAL"), std::string::npos);
  EXPECT_EQ(log.find("PostgreSQL"), std::string::npos) << log;
}

TEST_F(WorkerStartupTest, SigtermStopsARunningWorkerInOrder) {
  TARVEN_REQUIRE_REDIS();
  TARVEN_REQUIRE_POSTGRES();
  ChildProcess worker({TARVEN_WORKER_BIN}, WorkerEnv(dir_, kRedisDb), dir_);
  ASSERT_TRUE(WaitForFileContaining(LogPath(), "Worker 服务器已启动", 30s)) << ReadFile(LogPath());
  worker.Signal(SIGTERM);
  auto status = worker.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  std::string log = ReadFile(LogPath());
  // Each search starts where the previous message was found, so a message that occurs only earlier
  // in the log counts as missing. This checks presence and order in one pass.
  size_t pos = 0;
  for (const char* msg :
       {"Worker 服务启动中...", "Redis 已连接", "PostgreSQL 连接成功", "对象存储未配置，跳过初始化",
        "所有任务处理器注册完成", "Worker 服务器配置完成", "Worker 服务器已启动",
        "正在关闭 Worker 服务器...", "Worker 服务器已停止"}) {
    auto at = log.find(std::string("\"msg\":\"") + msg + "\"", pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << msg << "\n" << log;
    pos = at;
  }
  // WorkerEnv sets no queue options, so these are the worker's defaults.
  EXPECT_NE(log.find("\"msg\":\"Worker 服务器配置完成\",\"concurrency\":10,"
                     "\"queues\":{\"critical\":6,\"default\":3,\"low\":1}"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarven::testing
