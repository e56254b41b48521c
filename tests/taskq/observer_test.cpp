// What a server tells its observer, against the shared Redis: one report per attempt with the
// outcome that was written, each attempt's start before its end, and the leases each recovery
// pass took up.
#include "taskq/observer.h"

#include <map>
#include <set>

#include "taskq/broker.h"
#include "taskq/errors.h"
#include "taskq/fixture.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Context;
using tarven::Error;
using tarven::Status;
using testing::QueueTest;
using testing::WaitUntil;

struct Report {
  bool started = false;  // AttemptStarted, else AttemptFinished
  int slot = 0;
  std::string queue, type;
  AttemptOutcome outcome = AttemptOutcome::kUnrecorded;
  std::chrono::nanoseconds duration{};
};

class RecordingObserver : public Observer {
 public:
  void AttemptStarted(int slot, std::string_view queue, std::string_view type) override {
    Add(Report{true, slot, std::string(queue), std::string(type), {}, {}});
  }
  void AttemptFinished(int slot, std::string_view queue, std::string_view type,
                       AttemptOutcome outcome, std::chrono::nanoseconds duration) override {
    Add(Report{false, slot, std::string(queue), std::string(type), outcome, duration});
  }
  void LeasesRecovered(std::string_view queue, int64_t count) override {
    std::lock_guard lock(mu_);
    recovered_[std::string(queue)].push_back(count);
  }

  std::vector<Report> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::map<std::string, std::vector<int64_t>> recovered() {
    std::lock_guard lock(mu_);
    return recovered_;
  }
  // Task type -> the outcomes reported for it, in order.
  std::map<std::string, std::vector<AttemptOutcome>> OutcomesByType() {
    std::map<std::string, std::vector<AttemptOutcome>> out;
    for (const Report& r : reports()) {
      if (!r.started) out[r.type].push_back(r.outcome);
    }
    return out;
  }
  // The first report that breaks the order of observer.h (each end follows a start of its type
  // on its slot, and every start is ended), or "" when none does.
  std::string OrderFault() {
    std::map<int, std::multiset<std::string>> open;  // per slot: the types started, not ended
    for (const Report& r : reports()) {
      std::multiset<std::string>& running = open[r.slot];
      if (r.started) {
        running.insert(r.type);
        continue;
      }
      const auto it = running.find(r.type);
      if (it == running.end()) {
        return "an end without a start on slot " + std::to_string(r.slot) + " (type " + r.type +
               ")";
      }
      running.erase(it);
    }
    for (const auto& [slot, running] : open) {
      if (!running.empty()) return "no end for an attempt on slot " + std::to_string(slot);
    }
    return "";
  }

 private:
  void Add(Report r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
  }

  std::mutex mu_;
  std::vector<Report> reports_;
  std::map<std::string, std::vector<int64_t>> recovered_;
};

class FnHandler : public Handler {
 public:
  using Fn = std::function<Status(const Context&, const Task&)>;
  explicit FnHandler(Fn fn) : fn_(std::move(fn)) {}
  Status ProcessTask(const Context& ctx, const Task& task) override {
    ++calls_;
    return fn_(ctx, task);
  }
  int calls() const { return calls_.load(); }

 private:
  Fn fn_;
  std::atomic<int> calls_{0};
};

class ObserverTest : public QueueTest {
 protected:
  ServerConfig Observed(std::map<std::string, int> queues) {
    ServerConfig c = FastConfig(std::move(queues));
    c.observer = &observer_;
    return c;
  }
  std::string State(const std::string& q, const std::string& id) { return Field(q, id, "state"); }

  RecordingObserver observer_;
};

TEST_F(ObserverTest, EachWrittenOutcomeIsReportedOnceAfterItsStart) {
  const std::string q = NewQueue();
  EnqueueOptions one_retry;
  one_retry.max_retry = 1;
  auto ok = Enqueue(q, "ok");
  auto flaky = Enqueue(q, "flaky", "{}", one_retry);
  auto skip = Enqueue(q, "skip");
  ASSERT_TRUE(ok && flaky && skip);
  FnHandler handler([](const Context& ctx, const Task& task) -> Status {
    if (task.type == "skip") return Error(kSkipRetry);
    if (task.type == "flaky") return Error("flaky failed");
    (void)ctx.SleepFor(40ms);
    return tarven::Ok();
  });
  Server server(Observed({{q, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Integer({"EXISTS", QueueKeys(q).Task(ok->id)}) == 0 &&
               State(q, flaky->id) == "archived" && State(q, skip->id) == "archived";
      },
      5s));
  server.Shutdown();

  using O = AttemptOutcome;
  const std::map<std::string, std::vector<O>> expected = {
      {"ok", {O::kSucceeded}}, {"flaky", {O::kRetried, O::kArchived}}, {"skip", {O::kArchived}}};
  EXPECT_EQ(observer_.OutcomesByType(), expected);
  EXPECT_EQ(observer_.OrderFault(), "");
  for (const Report& r : observer_.reports()) {
    EXPECT_EQ(r.queue, q);
    EXPECT_TRUE(r.slot >= 0 && r.slot < 4) << r.slot;
    if (!r.started && r.type == "ok") {
      EXPECT_GE(r.duration, 40ms);
      EXPECT_LT(r.duration, 2s);
    }
  }
}

// Attempts that end before their handler returns: the outcome written for each, and the run
// time up to the moment it was ended.
TEST_F(ObserverTest, AttemptsEndedEarlyAreReportedWithWhatBecameOfThem) {
  const std::string q = NewQueue();
  EnqueueOptions short_once;
  short_once.max_retry = 0;
  short_once.timeout = 1s;
  auto lost = Enqueue(q, "lost");
  auto deadline = Enqueue(q, "deadline", "{}", short_once);
  auto stopped = Enqueue(q, "stopped");
  ASSERT_TRUE(lost && deadline && stopped);
  FnHandler handler([](const Context& ctx, const Task&) -> Status {
    (void)ctx.SleepFor(30s);
    return ctx.Err().value_or(Error("not ended"));
  });
  ServerConfig config = Observed({{q, 1}});
  config.lease_duration = 10s;  // so that recovery does not take "lost" up before the stop
  Server server(config);
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.calls() == 3; }, 5s));
  // Another attempt takes "lost" over, as after a recovery and a new dequeue.
  ASSERT_TRUE(redis_->Command(Context::Background(),
                              {"HSET", QueueKeys(q).Task(lost->id), "lease", "newer-attempt"}));
  ASSERT_TRUE(WaitUntil([&] { return State(q, deadline->id) == "archived"; }, 5s));
  server.Shutdown();  // "stopped" is still running past the shutdown wait

  using O = AttemptOutcome;
  const std::map<std::string, std::vector<O>> expected = {
      {"lost", {O::kUnrecorded}}, {"deadline", {O::kArchived}}, {"stopped", {O::kRequeued}}};
  EXPECT_EQ(observer_.OutcomesByType(), expected);
  EXPECT_EQ(observer_.OrderFault(), "");
  EXPECT_EQ(State(q, stopped->id), "pending");
  for (const Report& r : observer_.reports()) {
    if (!r.started && r.type == "deadline") {
      EXPECT_GE(r.duration, 900ms);
      EXPECT_LT(r.duration, 3s);
    }
  }
}

TEST_F(ObserverTest, RecoveryPassesReportTheLeasesTakenUpPerQueue) {
  const std::string orphans = NewQueue(), quiet = NewQueue();
  QueueKeys k(orphans);
  Broker broker(*redis_);
  for (const char* token : {"vanished-1", "vanished-2"}) {
    ASSERT_TRUE(Enqueue(orphans, "orphan"));
    // A worker that dequeued the task and then vanished: its lease ran out long ago.
    auto taken = broker.Dequeue(Context::Background(), {&k}, token, -1min);
    ASSERT_TRUE(taken && taken->has_value());
  }
  FnHandler handler([](const Context&, const Task&) { return tarven::Ok(); });
  Server server(Observed({{orphans, 1}, {quiet, 1}}));
  ASSERT_TRUE(server.Start(handler));
  ASSERT_TRUE(WaitUntil([&] { return handler.calls() == 2; }, 5s));
  server.Shutdown();

  std::map<std::string, int64_t> total;
  for (const auto& [queue, counts] : observer_.recovered()) {
    for (int64_t n : counts)
      total[queue] += n;
  }
  const std::map<std::string, int64_t> expected = {{orphans, 2}, {quiet, 0}};
  EXPECT_EQ(total, expected);
  const std::map<std::string, std::vector<AttemptOutcome>> reruns = {
      {"orphan", {AttemptOutcome::kSucceeded, AttemptOutcome::kSucceeded}}};
  EXPECT_EQ(observer_.OutcomesByType(), reruns);
}

}  // namespace
}  // namespace taskq
