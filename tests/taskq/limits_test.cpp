// Concurrency limits per type inside one process: a waiting task starts as soon as a place frees,
// and the inspector shows the limits, the places taken and the tasks waiting.
#include <condition_variable>
#include <map>
#include <mutex>

#include "taskq/fixture.h"
#include "taskq/inspector.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using tarven::Context;
using testing::WaitUntil;

// Records when each task started and ended; a task whose payload is "hold" runs until Release.
class Timeline : public Handler {
 public:
  // The payload is "hold" or a whole number of milliseconds, since std::stoi throws on text that
  // does not start with a number. The start is marked before the work and the end after it, so a
  // task that has an End also has a Start.
  tarven::Status ProcessTask(const Context&, const Task& task) override {
    Mark(starts_, task.id);
    if (task.payload == "hold") {
      std::unique_lock lock(mu_);
      // The predicate lets a handler that arrives after Release pass at once, and keeps a spurious
      // wake-up from ending the hold.
      cv_.wait(lock, [&] { return released_; });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(task.payload)));
    }
    Mark(ends_, task.id);
    return tarven::Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::optional<Steady::time_point> Start(const std::string& id) { return Get(starts_, id); }
  std::optional<Steady::time_point> End(const std::string& id) { return Get(ends_, id); }

 private:
  using Times = std::map<std::string, Steady::time_point>;
  // Takes mu_ itself, so the caller must not hold it: in ProcessTask the hold's lock goes out of
  // scope before the end is marked. A second attempt of the same task would overwrite the first
  // one's time.
  void Mark(Times& times, const std::string& id) {
    std::lock_guard lock(mu_);
    times[id] = Steady::now();
  }
  // Returns a copy made under the lock, and nullopt until the task has been marked, so tests can
  // poll it while handlers run.
  std::optional<Steady::time_point> Get(Times& times, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = times.find(id);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Times starts_, ends_;
};

class LimitsTest : public testing::QueueTest {
 protected:
  ServerConfig LimitedConfig(const std::string& q) {
    ServerConfig c = FastConfig({{q, 1}});
    // Two slots but one place for "slow": a second slow task finds a free slot, so what holds it
    // back is the limit and not the concurrency.
    c.concurrency = 2;
    c.type_limits = {{"slow", 1}};
    c.poll_interval = 5s;  // a start within a poll interval would come from a wake-up only
    return c;
  }
};

TEST_F(LimitsTest, AWaitingTaskStartsAsSoonAsAPlaceFreesInAnyServer) {
  const std::string q = NewQueue();
  Timeline timeline;
  Server a(LimitedConfig(q)), b(LimitedConfig(q));
  ASSERT_TRUE(a.Start(timeline));
  ASSERT_TRUE(b.Start(timeline));
  std::this_thread::sleep_for(200ms);  // both idle
  // At 400 ms the first task is still running when the second is enqueued, so the second has to
  // wait for the place.
  auto first = Enqueue(q, "slow", "400");
  auto second = Enqueue(q, "slow", "10");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([&] { return timeline.End(second->id).has_value(); }, 10s));
  a.Shutdown();
  b.Shutdown();
  ASSERT_TRUE(timeline.End(first->id));
  EXPECT_GE(*timeline.Start(second->id), *timeline.End(first->id)) << "never two at once";
  // The bound leaves room for a slow machine, yet stays far below the 5 s poll interval.
  EXPECT_LT(*timeline.Start(second->id) - *timeline.End(first->id), 300ms)
      << "started by the freed place, not by the next poll (5 s)";
  EXPECT_EQ(Field(q, second->id, "retried"), "") << "deleted when done; no retry was used";
}

TEST_F(LimitsTest, TheInspectorShowsLimitsPlacesAndWaitingTasks) {
  const std::string q = NewQueue();
  Timeline timeline;
  Server server(LimitedConfig(q));
  // Both tasks are queued before the server starts, the held one first, so that it takes the only
  // place.
  auto held = Enqueue(q, "slow", "hold");
  auto waiting = Enqueue(q, "slow", "10");
  ASSERT_TRUE(held && waiting);
  ASSERT_TRUE(server.Start(timeline));
  ASSERT_TRUE(WaitUntil([&] { return timeline.Start(held->id).has_value(); }, 5s));
  Inspector inspector(*redis_);
  // A started first task does not yet mean that the second was tried and set aside. The counts
  // below hold only once it is in the waiting list.
  ASSERT_TRUE(WaitUntil([&] { return Integer({"LLEN", QueueKeys(q).Waiting("slow")}) == 1; }, 5s));

  auto stats = inspector.Stats(Context::Background(), q);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->pending, 1) << "a waiting task counts as pending";
  EXPECT_EQ(stats->active, 1);
  ASSERT_EQ(stats->limits.size(), 1u);
  EXPECT_EQ(stats->limits[0].type, "slow");
  EXPECT_EQ(stats->limits[0].limit, 1);
  EXPECT_EQ(stats->limits[0].running, 1);
  EXPECT_EQ(stats->limits[0].waiting, 1);
  auto pending = inspector.ListTasks(Context::Background(), q, TaskState::kPending, 0, 10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, waiting->id);
  EXPECT_EQ((*pending)[0].state, TaskState::kPending);

  // Other tests' servers may share this Redis: look for this one.
  std::string limits_json;
  // A failed call or an entry not yet written leaves limits_json empty, so the wait simply tries
  // again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto servers = inspector.Servers(Context::Background());
        if (!servers) return false;
        for (const auto& s : *servers) {
          if (s.id == server.id()) limits_json = s.limits_json;
        }
        return !limits_json.empty();
      },
      5s));
  EXPECT_EQ(limits_json, R"({"slow":1})");

  timeline.Release();
  ASSERT_TRUE(WaitUntil([&] { return timeline.End(waiting->id).has_value(); }, 5s));
  // The end is marked inside the handler, before its outcome is written. The shutdown lets that
  // write finish before the places are counted.
  server.Shutdown();
  stats = inspector.Stats(Context::Background(), q);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->pending, 0);
  ASSERT_EQ(stats->limits.size(), 1u);
  EXPECT_EQ(stats->limits[0].running, 0) << "every place returned";
}

}  // namespace
}  // namespace taskq
