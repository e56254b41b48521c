// Reliability with real processes: worker processes (test_worker) against a redis-server of the
// test's own, killed, stopped, restarted and run side by side.
#include <set>

#include "redis/redis_process.h"
#include "taskq/inspector.h"
#include "taskq/keys.h"
#include "taskq/worker_process.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using testing::WaitUntil;

class ReliabilityTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    server_ = tarven::testing::RedisProcess::Start();
    ASSERT_TRUE(server_);
    Connect(testing::RedisAt(server_->address()), {"address=" + server_->address()},
            server_->dir());
  }

  std::unique_ptr<tarven::testing::RedisProcess> server_;
};

using testing::kFastRecovery;

TEST_F(ReliabilityTest, KilledWorkersTaskIsRecoveredAndRunAgain) {
  KilledWorkersTaskIsRecovered();
}

// The tasks a killed worker had taken ahead of its slots are leased to it like its running ones:
// recovery takes each up once, and every task is done.
TEST_F(ReliabilityTest, TasksTakenAheadByAKilledWorkerAreRecovered) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i)
    ids.push_back(Enqueue("5"));
  std::vector<std::string> args = kFastRecovery;
  args.insert(args.end(), {"concurrency=2", "prefetch=8"});
  auto a = StartWorker(args);
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start ") >= 10; }, 10s));
  // Frozen while it holds tasks beyond its two running ones.
  const QueueKeys k(queue_);
  int64_t held = 0;
  for (int i = 0; i < 50 && held <= 2; ++i) {
    a->Signal(SIGSTOP);
    std::this_thread::sleep_for(20ms);
    held = Count({"ZCARD", k.active});
    if (held <= 2) {
      a->Signal(SIGCONT);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GT(held, 2) << "the worker never held tasks ahead of its slots";
  a->Signal(SIGKILL);
  ASSERT_GT(a->WaitExit(5s), 0);

  auto b = StartWorker(kFastRecovery);
  EXPECT_TRUE(WaitUntil([&] { return AllCompleted(ids); }, 30s));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->WaitExit(10s), 0);
  int recovered = 0;
  for (const auto& id : ids)
    recovered += Field(id, "last_error") == "task lease expired";
  EXPECT_EQ(recovered, held) << "each task leased to the killed worker was taken up once";
  EXPECT_EQ(Count({"ZCARD", k.active}), 0);
}

TEST_F(ReliabilityTest, EveryTaskIsProcessedAcrossARedisRestart) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i)
    ids.push_back(Enqueue("300"));
  EnqueueOptions later;
  later.process_in = 1500ms;
  for (int i = 0; i < 4; ++i)
    ids.push_back(Enqueue("50", later));
  auto w = StartWorker({"concurrency=4"});
  // With four slots and 16 immediate tasks, the restart comes while some run and others are still
  // queued. The test is >= because a poll may miss the exact moment of the fourth start.
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start ") >= 4; }, 10s));
  ASSERT_TRUE(server_->Restart());  // pending, running and scheduled tasks in the append-only file
  // During the restart Field returns its placeholder, which reads as "not completed", so polling
  // carries on.
  EXPECT_TRUE(WaitUntil([&] { return AllCompleted(ids); }, 30s));
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
  QueueKeys k(queue_);
  EXPECT_EQ(Count({"LLEN", k.pending}), 0);
  EXPECT_EQ(Count({"ZCARD", k.active}), 0);
  EXPECT_EQ(Count({"ZCARD", k.scheduled}), 0);
}

// Short tasks, so that the worker takes tasks ahead of its slots when Redis restarts: those it
// held are leased in the append-only file and recovered, and none is lost. (The handlers' start
// lines written just before the restart may be lost with it, so the tasks' states are checked.)
TEST_F(ReliabilityTest, EveryShortTaskIsDoneAcrossARedisRestartWhileTasksAreTakenAhead) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i)
    ids.push_back(Enqueue("2"));
  std::vector<std::string> args = kFastRecovery;
  args.push_back("concurrency=10");
  auto w = StartWorker(args);
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start ") >= 500; }, 30s));
  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(WaitUntil([&] { return AllCompleted(ids); }, 60s));
  const QueueKeys k(queue_);
  EXPECT_EQ(Count({"LLEN", k.pending}), 0);
  EXPECT_EQ(Count({"ZCARD", k.active}), 0);
  w->Signal(SIGTERM);
  EXPECT_EQ(w->WaitExit(10s), 0);
}

TEST_F(ReliabilityTest, SigtermPutsAHandlerPastTheWaitBackAsPending) {
  SigtermRequeuesAHandlerPastTheWait();
}

TEST_F(ReliabilityTest, TwoWorkersNeverRunATaskTwiceAtOnce) {
  auto a = StartWorker({"concurrency=4"});
  auto b = StartWorker({"concurrency=4"});
  // Both must be serving before the tasks arrive, or a fast one may take them all.
  Inspector inspector(*redis_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto servers = inspector.Servers(Context::Background());
        return servers.ok() && servers->size() == 2;
      },
      10s));
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i)
    ids.push_back(Enqueue("20"));
  EXPECT_TRUE(WaitUntil([&] { return AllCompleted(ids); }, 30s));
  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->WaitExit(10s), 0);
  EXPECT_EQ(b->WaitExit(10s), 0);
  EXPECT_EQ(Count({"SCARD", "overlaps:" + queue_}), 0);
  EXPECT_EQ(CountLog("start "), 120) << "each task ran exactly once";
  std::set<std::string> pids;
  for (const auto& l : Log()) {
    std::istringstream in(l);
    std::string what, id, pid;
    in >> what >> id >> pid;
    pids.insert(pid);
  }
  EXPECT_EQ(pids.size(), 2u) << "both workers took part";
}

TEST_F(ReliabilityTest, AStoppedWorkersLateOutcomeChangesNothing) {
  const std::string id = Enqueue("1500");
  auto a = StartWorker(kFastRecovery);
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start " + id) == 1; }, 10s));
  // SIGSTOP freezes the process with the handler halfway. Its lease is no longer renewed and runs
  // out, yet unlike after SIGKILL the handler can go on later.
  a->Signal(SIGSTOP);
  auto b = StartWorker(kFastRecovery);
  ASSERT_TRUE(WaitUntil([&] { return Field(id, "state") == "completed"; }, 15s));
  // Saved before the first worker wakes, so that a second write of the outcome would show as a
  // changed time.
  const std::string completed_at = Field(id, "completed_at");
  b->Signal(SIGTERM);
  EXPECT_EQ(b->WaitExit(10s), 0);

  a->Signal(SIGCONT);  // its handler finishes and it tries to record a success
  // One end line comes from each worker; the second shows that the frozen handler has finished.
  ASSERT_TRUE(WaitUntil([&] { return CountLog("end " + id) == 2; }, 10s));
  // The end line is seen before the outcome is known to be handled, so the late write gets time to
  // happen, if it can.
  std::this_thread::sleep_for(500ms);
  a->Signal(SIGTERM);
  EXPECT_EQ(a->WaitExit(10s), 0);
  EXPECT_EQ(Field(id, "state"), "completed");
  EXPECT_EQ(Field(id, "completed_at"), completed_at);
  EXPECT_EQ(Field(id, "retried"), "1");
  const std::string day = UtcDay(std::chrono::system_clock::now());
  auto processed =
      redis_->Command(Context::Background(), {"GET", QueueKeys(queue_).Processed(day)});
  // The recovery counts the lost attempt and the second worker counts its own. An accepted late
  // success would have made it 3.
  EXPECT_EQ(processed->str, "2") << "the recovered attempt and the completed one, nothing more";
}

// The limits: one type capped at 2 (4) across two workers of 4 slots each; other types are
// taken past the waiting ones.
class LimitTest : public ReliabilityTest {
 protected:
  std::string EnqueueOf(const std::string& type, const std::string& payload) {
    EnqueueOptions o;
    o.queue = queue_;
    o.timeout = 60s;
    o.retention = 1h;
    auto t = client_->Enqueue(Context::Background(), type, payload, o);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->id : "";
  }
  int64_t MaxRunning(const std::string& type) {
    auto r =
        redis_->Command(Context::Background(), {"GET", "max-running:{" + queue_ + "}:" + type});
    return r && !r->is_nil() ? std::stoll(r->str) : 0;
  }
  // The index in the log of the entry starting `id`; -1 when it is not there.
  int StartIndex(const std::string& id) {
    const auto log = Log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].rfind("start " + id + " ", 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST_F(LimitTest, ALimitHoldsAcrossTwoWorkersWhileOtherTypesRunPastIt) {
  for (int limit : {1, 2}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string type = "limited-" + std::to_string(limit);
    std::vector<std::string> limited, others;
    for (int i = 0; i < 6; ++i)
      limited.push_back(EnqueueOf(type, "300"));
    for (int i = 0; i < 4; ++i)
      others.push_back(EnqueueOf("other", "20"));
    const std::string limits = "limits=" + type + "=" + std::to_string(limit);
    auto a = StartWorker({"concurrency=4", limits});
    auto b = StartWorker({"concurrency=4", limits});
    std::vector<std::string> all = limited;
    all.insert(all.end(), others.begin(), others.end());
    EXPECT_TRUE(WaitUntil([&] { return AllCompleted(all); }, 30s));
    a->Signal(SIGTERM);
    b->Signal(SIGTERM);
    EXPECT_EQ(a->WaitExit(10s), 0);
    EXPECT_EQ(b->WaitExit(10s), 0);
    EXPECT_EQ(MaxRunning(type), limit) << "never more than the limit, and the limit is used";
    // The limited tasks after the first wave waited for a place while every other task started.
    std::vector<int> limited_starts;
    for (const auto& id : limited)
      limited_starts.push_back(StartIndex(id));
    std::sort(limited_starts.begin(), limited_starts.end());
    for (const auto& id : others)
      EXPECT_LT(StartIndex(id), limited_starts[static_cast<size_t>(limit)]);
    EXPECT_EQ(Field(limited.back(), "retried"), "0") << "waiting uses no retry";
  }
}

TEST_F(LimitTest, APlaceComesBackWhenTheLeaseOfAKilledHolderRunsOut) {
  std::vector<std::string> args = kFastRecovery;
  args.push_back("limits=limited=1");
  const std::string held = EnqueueOf("limited", "20000");
  auto a = StartWorker(args);
  ASSERT_TRUE(WaitUntil([&] { return CountLog("start " + held) == 1; }, 10s));
  a->Signal(SIGKILL);
  ASSERT_GT(a->WaitExit(5s), 0);

  const std::string next = EnqueueOf("limited", "20");
  auto b = StartWorker(args);
  EXPECT_TRUE(WaitUntil([&] { return Field(next, "state") == "completed"; }, 10s))
      << "the place of the killed worker came back after its lease (1 s)";
  b->Signal(SIGTERM);
  EXPECT_EQ(b->WaitExit(10s), 0);
}

// A Redis that hangs (SIGSTOP) cannot hold a graceful stop beyond the shutdown wait plus the 3 s
// given to the last writes; the task it could not put back is recovered later.
TEST_F(ReliabilityTest, SigtermEndsTheWorkerInBoundedTimeWhileRedisHangs) {
  auto info = redis_->Command(Context::Background(), {"INFO", "server"});
  ASSERT_TRUE(info);
  const auto at = info->str.find("process_id:");
  ASSERT_NE(at, std::string::npos);
  const pid_t redis_pid = std::stoi(info->str.substr(at + 11));

  const std::string id = Enqueue("20000,ctx,bare");
  // A lease well past the bound, so that the bound does not come from giving up at its end; a
  // poll interval too, so that the idle slots' wait in Redis does not end by itself meanwhile.
  auto a = StartWorker({"lease=10000", "renew=200", "shutdown=500", "poll=6000"});
  ASSERT_TRUE(WaitUntil([&] { return Field(id, "state") == "active"; }, 10s));
  const std::string first_attempt = Field(id, "started_at");

  ASSERT_EQ(kill(redis_pid, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  a->Signal(SIGTERM);
  const int status = a->WaitExit(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(redis_pid, SIGCONT), 0);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 5s) << "0.5 s of shutdown wait, at most 3 s of writes, and little more";

  // The requeue sent before the stop gave up may still be applied once Redis runs again;
  // otherwise recovery takes the task up when its lease has run out. The idle round whose wait
  // was aborted also runs in Redis then, and may take the task again under the stopped worker's
  // lease, for recovery to hand on in turn. Either way the next worker runs it (a start of its
  // own, after it was launched). This worker is stopped while it runs the task again, so it too
  // waits only briefly.
  std::vector<std::string> args = kFastRecovery;
  args.push_back("shutdown=500");
  const int64_t launched = UnixMillis(std::chrono::system_clock::now());
  auto b = StartWorker(args);
  const auto started_by_b = [&] {
    const std::string started = Field(id, "started_at");
    return Field(id, "state") == "active" && !started.empty() && started != first_attempt &&
           started.find_first_not_of("0123456789") == std::string::npos &&
           std::stoll(started) >= launched;
  };
  EXPECT_TRUE(WaitUntil(started_by_b, 25s));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->WaitExit(10s), 0);
}

}  // namespace
}  // namespace taskq
