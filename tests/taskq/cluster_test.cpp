// The queue on a real local Redis Cluster (three masters, one replica each, node-timeout 1 s):
// worker processes (test_worker) in cluster mode drain queues whose keys lie on different
// masters, wake from an idle wait for a task on any of their queues, recover, requeue, pause,
// keep unique and scheduled tasks, keep the other queues going while one master stalls, and run
// every task at least once while a master is killed.
#include <map>
#include <set>

#include "redis/ha_options.h"
#include "taskq/inspector.h"
#include "taskq/keys.h"
#include "taskq/worker_process.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using tarven::testing::RedisCluster;
using testing::WaitUntil;

class ClusterQueueTest : public testing::WorkerTest {
 protected:
  static void SetUpTestSuite() { cluster_ = RedisCluster::Start(1000); }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr) << "the local cluster did not start";
    const auto o = tarven::testing::ClusterClientOptions(*cluster_);
    Connect(o, {"mode=cluster", "address=" + o.address, "seeds=" + testing::CommaList(o.seeds)},
            cluster_->dir());
  }

  // The master that serves `key` now, "127.0.0.1:<port>": a keyless command rides with the key
  // to that master.
  std::string MasterOfKey(const std::string& key) {
    auto r = redis_->Pipeline(Context::Background().WithTimeout(5s),
                              {{"EXISTS", key}, {"CONFIG", "GET", "port"}});
    if (!r || (*r)[1].elements.size() != 2) return "";
    return "127.0.0.1:" + (*r)[1].elements[1].str;
  }
  // The master that serves the queue's keys now.
  std::string MasterOf(const std::string& queue) { return MasterOfKey(QueueKeys(queue).pending); }

  // Two more queue names whose keys lie on masters other than this test's queue's, and each
  // other's.
  std::vector<std::string> QueuesOnOtherMasters() {
    std::set<std::string> masters = {MasterOf(queue_)};
    std::vector<std::string> out;
    while (out.size() < 2) {
      const std::string q = testing::RandomQueueName();
      if (masters.insert(MasterOf(q)).second) out.push_back(q);
    }
    return out;
  }

  std::string EnqueueOn(const std::string& queue, const std::string& payload) {
    EnqueueOptions o;
    o.queue = queue;
    o.timeout = 60s;
    o.retention = 1h;
    auto t = client_->Enqueue(Context::Background(), "work", payload, o);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->id : "";
  }

  std::string StateOn(const std::string& queue, const std::string& id) {
    auto r = redis_->Command(Context::Background(), {"HGET", QueueKeys(queue).Task(id), "state"});
    return r ? r->str : "<error>";
  }

  // Whether each task, given as (queue, id), is completed.
  bool AllCompletedOn(const std::vector<std::pair<std::string, std::string>>& tasks) {
    return std::all_of(tasks.begin(), tasks.end(),
                       [&](const auto& t) { return StateOn(t.first, t.second) == "completed"; });
  }

  bool Registered(const std::string& queue_count) {
    Inspector inspector(*redis_);
    auto servers = inspector.Servers(Context::Background());
    return servers.ok() && servers->size() == 1 &&
           servers->front().queues_json.find(queue_count) != std::string::npos;
  }

  static inline std::unique_ptr<RedisCluster> cluster_;
};

TEST_F(ClusterQueueTest, ADrainOverQueuesOnThreeMastersRunsEveryTaskOnce) {
  const auto others = QueuesOnOtherMasters();
  auto w = StartWorker({"concurrency=8", "more=" + others[0] + "," + others[1]});
  std::vector<std::pair<std::string, std::string>> tasks;  // queue, id
  for (int i = 0; i < 300; ++i) {
    const std::string& q = i % 3 == 0 ? queue_ : others[i % 3 - 1];
    tasks.emplace_back(q, EnqueueOn(q, "5"));
  }
  EXPECT_TRUE(WaitUntil([&] { return AllCompletedOn(tasks); }, 60s));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
  EXPECT_EQ(CountLog("start "), 300) << "each task ran exactly once";
  EXPECT_EQ(Count({"SCARD", "overlaps:" + queue_}), 0);
  Inspector inspector(*redis_);
  auto servers = inspector.Servers(Context::Background());
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_TRUE(servers->empty()) << "the stopped worker left the registry";
}

// With a poll interval of 20 s, only a notification can start a task within seconds: each queue's
// own wait, and the end of the other waits it brings, must work. A graceful stop ends every wait.
TEST_F(ClusterQueueTest, AnIdleWorkerStartsATaskPutOnAnyOfItsQueuesAtOnce) {
  const auto others = QueuesOnOtherMasters();
  auto w = StartWorker({"poll=20000", "more=" + others[0] + "," + others[1]});
  ASSERT_TRUE(WaitUntil([&] { return Registered(others[1]); }, 10s));
  std::this_thread::sleep_for(300ms);  // the worker is in its idle wait
  for (const std::string& q : {others[1], queue_, others[0], others[1]}) {
    const std::string id = EnqueueOn(q, "1");
    EXPECT_TRUE(WaitUntil([&] { return StateOn(q, id) == "completed"; }, 5s)) << q;
  }
  const auto stop = std::chrono::steady_clock::now();
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s) << "the stop ended every group's wait";
}

// One master stalls while the worker's calls to it time out (read time-out 100 ms), for less than
// the node time-out so that no replica takes over: the calls of the same rounds to the other
// masters go through, so their queues' tasks keep completing. After the stall the stalled queue's
// outcomes are written when sent again, and tasks that its failed calls took are recovered once
// their lease has run out; every task runs exactly once.
TEST_F(ClusterQueueTest, AStalledMasterHoldsUpOnlyItsOwnQueueInADrain) {
  const auto others = QueuesOnOtherMasters();
  // The stalled master must not be the one that holds the handlers' log.
  const std::string log_master = MasterOfKey("log:" + queue_);
  const std::string stalled = MasterOf(others[0]) != log_master ? others[0] : others[1];
  const std::string moving = stalled == others[0] ? others[1] : others[0];
  const std::string master = MasterOf(stalled);
  ASSERT_FALSE(master.empty());
  auto w = StartWorker({"concurrency=12", "read=100", "lease=5000", "renew=500", "recovery=200",
                        "grace=200", "more=" + others[0] + "," + others[1]});
  std::vector<std::pair<std::string, std::string>> tasks;  // queue, id
  for (int i = 0; i < 600; ++i) {
    const std::string& q = i % 3 == 0 ? queue_ : others[i % 3 - 1];
    tasks.emplace_back(q, EnqueueOn(q, "10"));
  }
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start ") >= 60; }, 30s));
  const auto completed = [&] {
    return Count({"ZCARD", QueueKeys(queue_).completed}) +
           Count({"ZCARD", QueueKeys(moving).completed});
  };
  cluster_->Freeze(master);
  std::this_thread::sleep_for(300ms);  // the calls in flight at the stall have timed out
  const int64_t before = completed();
  std::this_thread::sleep_for(500ms);
  const int64_t during = completed();
  cluster_->Thaw(master);
  std::cout << "tasks completed on the other queues in the last 500 ms of the stall: "
            << during - before << std::endl;
  // A round that failed as a whole for the stalled call would let one or two through at most.
  EXPECT_GE(during - before, 5) << "the other queues' tasks kept completing during the stall";
  EXPECT_LT(during, 400) << "the drain was still under way at the stall";
  EXPECT_TRUE(WaitUntil([&] { return AllCompletedOn(tasks); }, 60s));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
  std::map<std::string, int> starts;
  for (const auto& [id, _] : Starts())
    ++starts[id];
  for (const auto& [q, id] : tasks)
    EXPECT_EQ(starts[id], 1) << "task " << id << " of queue " << q << " ran once";
}

TEST_F(ClusterQueueTest, KilledWorkersTaskIsRecoveredAndRunAgain) {
  KilledWorkersTaskIsRecovered();
}

TEST_F(ClusterQueueTest, SigtermPutsAHandlerPastTheWaitBackAsPending) {
  SigtermRequeuesAHandlerPastTheWait();
}

TEST_F(ClusterQueueTest, APausedQueueIsNotFetchedUntilResumed) {
  Inspector inspector(*redis_);
  ASSERT_TRUE(inspector.Pause(Context::Background(), queue_));
  const std::string id = Enqueue("1");
  auto w = StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return Registered(queue_); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Field(id, "state"), "pending");
  ASSERT_TRUE(inspector.Resume(Context::Background(), queue_));
  EXPECT_TRUE(WaitUntil([&] { return Field(id, "state") == "completed"; }, 10s));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
}

TEST_F(ClusterQueueTest, UniqueAndScheduledTasksKeepTheirRules) {
  EnqueueOptions unique;
  unique.unique_for = 60s;
  const std::string first = Enqueue("1", unique);
  unique.queue = queue_;
  auto again = client_->Enqueue(Context::Background(), "work", "1", unique);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kDuplicateTask)) << again.error().message();

  EnqueueOptions later;
  later.process_in = 1500ms;
  const int64_t enqueued_at = UnixMillis(std::chrono::system_clock::now());
  const std::string scheduled = Enqueue("1", later);
  EXPECT_EQ(Field(scheduled, "state"), "scheduled");
  auto w = StartWorker();
  EXPECT_TRUE(WaitUntil([&] { return AllCompleted({first, scheduled}); }, 10s));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
  for (const auto& [id, at] : Starts()) {
    if (id == scheduled) {
      EXPECT_GE(at, enqueued_at + 1500);
    }
  }
  // The first task is done: its lock went with it.
  EXPECT_TRUE(client_->Enqueue(Context::Background(), "work", "1", unique));
}

// Last: it kills a master (restarted afterwards as a replica).
TEST_F(ClusterQueueTest, EveryTaskRunsAtLeastOnceWhenTheQueuesMasterIsKilledDuringADrain) {
  const std::string master = MasterOf(queue_);
  ASSERT_FALSE(master.empty());
  DrainThroughAKill(3000, [&] { cluster_->Kill(master); });
  EXPECT_NE(MasterOf(queue_), master) << "the replica took the slot over";
  EXPECT_TRUE(cluster_->Restart(master));
}

}  // namespace
}  // namespace taskq
