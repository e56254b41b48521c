// tarven-queue in cluster mode against a real local cluster (three masters, one replica each):
// it lists queues on several masters, lists, moves and pauses tasks, and shows a server running
// on the cluster with what its slot is doing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>

#include "redis/ha_options.h"
#include "taskq/server.h"
#include "testing/servers.h"
#include "tools/queue_cli_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarven::testing::RedisCluster;

// Holds each task until released.
class HoldingHandler : public taskq::Handler {
 public:
  // Handles a single task: a second call would throw from set_value, since a promise can be
  // fulfilled only once. release_ must hold a valid future before the server starts, and the wait
  // ignores the context, so only the test's own release ends it.
  tarven::Status ProcessTask(const tarven::Context&, const taskq::Task&) override {
    started_.set_value();
    release_.wait();
    return tarven::Ok();
  }
  std::promise<void> started_;
  std::shared_future<void> release_;
};

class QueueCliClusterTest : public ::testing::Test {
 protected:
  // One cluster serves the whole suite, so queues made by one test can still be there in the
  // other.
  static void SetUpTestSuite() { cluster_ = RedisCluster::Start(1000); }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr) << "the local cluster did not start";
    const auto& nodes = cluster_->nodes();
    std::string seeds;
    // The first node is left out because it goes into TARVEN_REDIS_ADDRESS and TARVEN_REDIS_PORT
    // below. Nodes a:1, b:2 and c:3 give the seeds "b:2,c:3".
    for (size_t i = 1; i < nodes.size(); ++i)
      seeds += (i > 1 ? "," : "") + nodes[i];  // the list TARVEN_REDIS_SEEDS takes
    const std::string& first = nodes.front();
    env_ = {{"TARVEN_REDIS_MODE", "cluster"},
            {"TARVEN_REDIS_ADDRESS", first.substr(0, first.rfind(':'))},
            {"TARVEN_REDIS_PORT", first.substr(first.rfind(':') + 1)},
            {"TARVEN_REDIS_SEEDS", seeds}};
    work_dir_ = tarven::testing::MakeTempDir("queue-cli-cluster-");
  }
  void TearDown() override { std::filesystem::remove_all(work_dir_); }

  tarven::testing::CliOutcome Run(std::vector<std::string> args) {
    return tarven::testing::RunQueueCli(std::move(args), env_, work_dir_);
  }
  json RunJson(std::vector<std::string> args) {
    return tarven::testing::RunQueueCliJson(std::move(args), env_, work_dir_);
  }

  static inline std::unique_ptr<RedisCluster> cluster_;
  std::map<std::string, std::string> env_;
  std::string work_dir_;
};

TEST_F(QueueCliClusterTest, ListsMovesAndPausesTasksOfQueuesOnSeveralMasters) {
  // Slots 2155, 6218 and 14476: one on each master (0-5460, 5461-10922, 10923-16383).
  const std::vector<std::string> queues = {"cli-c", "cli-b", "cli-d"};
  std::map<std::string, std::string> ids;
  for (const auto& q : queues)
    ids[q] = RunJson({"enqueue", "email:send", "{}", "--queue", q})["id"];

  json listed = RunJson({"queues"});
  for (const auto& q : queues) {
    // The listing may hold other queues too, so each one is looked up by name, not by position.
    auto it =
        std::find_if(listed.begin(), listed.end(), [&](const json& e) { return e["queue"] == q; });
    ASSERT_NE(it, listed.end()) << q;
    EXPECT_EQ((*it)["pending"], 1) << q;
  }
  for (const auto& q : queues) {
    json pending = RunJson({"list", q, "pending"});
    ASSERT_EQ(pending.size(), 1u) << q;
    EXPECT_EQ(pending[0]["id"], ids[q]);
    // Archiving and then running takes the task from pending to archived and back, so each queue
    // ends as it began.
    ASSERT_EQ(Run({"archive", q, ids[q]}).code, 0) << q;
    EXPECT_EQ(RunJson({"list", q, "archived"})[0]["id"], ids[q]);
    ASSERT_EQ(Run({"run", q, ids[q]}).code, 0) << q;
    EXPECT_EQ(RunJson({"show", q, ids[q]})["state"], "pending");
  }
  ASSERT_EQ(Run({"pause", "cli-b"}).code, 0);
  listed = RunJson({"queues"});
  // Every listed queue is checked: the pause must show on cli-b and on no other.
  for (const auto& e : listed)
    EXPECT_EQ(e["paused"], e["queue"] == "cli-b") << e.dump();
  ASSERT_EQ(Run({"resume", "cli-b"}).code, 0);
  EXPECT_TRUE(RunJson({"stats", "--days", "1"}).is_array());
}

TEST_F(QueueCliClusterTest, ShowsAServerOnTheClusterAndTheTaskItsSlotRuns) {
  const std::string id = RunJson({"enqueue", "email:send", "{}", "--queue", "cli-served"})["id"];
  taskq::ServerConfig config;
  config.redis = tarven::testing::ClusterClientOptions(*cluster_);
  config.concurrency = 1;
  // By the slot ranges in the test above, these queues lie on the first and third masters, so the
  // server works across nodes although only cli-served gets a task.
  config.queues = {{"cli-served", 1}, {"cli-h", 1}};  // slots 2847 and 14592
  config.heartbeat_interval = 200ms;
  // Declared before the server, the promise and the handler are destroyed after it.
  std::promise<void> release;
  HoldingHandler handler;
  handler.release_ = release.get_future().share();
  taskq::Server server(config);
  ASSERT_TRUE(server.Start(handler));
  ASSERT_EQ(handler.started_.get_future().wait_for(10s), std::future_status::ready);
  json servers;
  // Fifty rounds with 100 ms pauses allow at least 5 s for a heartbeat due every 200 ms; the last
  // answer stays in servers for the checks below.
  for (int i = 0; i < 50; ++i) {  // the next heartbeat shows the slot
    servers = RunJson({"servers"});
    if (servers.size() == 1 && !servers[0]["slots"].empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers[0]["id"], server.id());
  // Searching the server's whole JSON text finds the task ID in whichever field carries it.
  EXPECT_NE(servers[0].dump().find(id), std::string::npos) << servers.dump();
  // The handler must be let go before Shutdown, or it would still be blocked in ProcessTask.
  release.set_value();
  server.Shutdown();
  EXPECT_EQ(RunJson({"servers"}).size(), 0u) << "the stopped server left the registry";
}

}  // namespace
