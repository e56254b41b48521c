// The worker's task metrics fed by a real queue server through MetricsObserver, read back with a
// strict scrape: a lease that recovery took up is counted for its queue, and an attempt whose
// lease was lost frees its slot without counting as a success or a failure.
#include "queue/metrics_observer.h"

#include <atomic>
#include <thread>

#include "metrics/exposition_check.h"
#include "queue/server.h"
#include "task/log_capture.h"
#include "taskq/broker.h"
#include "taskq/fixture.h"

namespace tarven::queue {
namespace {

using namespace std::chrono_literals;
using tarven::testing::Exposition;
using tarven::testing::LabelMap;

class MetricsObserverTest : public taskq::testing::QueueTest {
 protected:
  Exposition Scrape() {
    Result<Exposition> parsed =
        tarven::testing::ParseStrictly(metrics::WriteText(registry_.Collect()));
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    return parsed.ok() ? *parsed : Exposition{};
  }

  static double BusySlots(const Exposition& e) {
    double busy = 0;
    for (const auto& slot : e.Samples("tarven_worker_slot_busy"))
      busy += slot.value;
    return busy;
  }

  metrics::Registry registry_;
};

TEST_F(MetricsObserverTest, RecoveredAndLostLeasesFreeTheirSlotAndOnlyRecoveryCounts) {
  const std::string q = NewQueue();
  const taskq::QueueKeys keys(q);
  ASSERT_TRUE(Enqueue(q, "orphan"));
  // A worker that took "orphan" and vanished: its lease ran out long ago.
  taskq::Broker broker(*redis_);
  auto taken = broker.Dequeue(Context::Background(), {&keys}, "vanished", -1min);
  ASSERT_TRUE(taken && taken->has_value());
  auto held = Enqueue(q, "held");
  ASSERT_TRUE(held);

  metrics::WorkerMetrics worker_metrics(registry_, metrics::LabelFolder({q}, {"orphan", "held"}),
                                        2);
  taskq::ServerConfig config = FastConfig({{q, 1}});
  config.concurrency = 2;
  config.lease_duration = 10s;  // "held" is not recovered while the test runs
  tarven::testing::LogCapture log;
  Server server(config, log.logger(), std::make_unique<MetricsObserver>(worker_metrics));
  std::atomic<bool> held_running{false};
  taskq::HandlerFunc handler([&](const Context& ctx, const taskq::Task& task) -> Status {
    if (task.type == "orphan") return Ok();
    held_running = true;
    (void)ctx.SleepFor(30s);
    return ctx.Err().value_or(Error("not ended"));
  });
  std::thread runner([&] { (void)server.Run(handler); });

  ASSERT_TRUE(taskq::testing::WaitUntil([&] { return held_running.load(); }, 5s));
  // Another attempt takes "held" over, as after a recovery and a new dequeue.
  ASSERT_TRUE(
      redis_->Command(Context::Background(), {"HSET", keys.Task(held->id), "lease", "new"}));
  const LabelMap orphan = {{"queue", q}, {"type", "orphan"}};
  const LabelMap lost = {{"queue", q}, {"type", "held"}};
  Exposition e;
  taskq::testing::WaitUntil(
      [&] {
        e = Scrape();
        return BusySlots(e) == 0 && e.Value("tarven_tasks_succeeded_total", orphan) == 1;
      },
      5s);
  server.Shutdown();
  runner.join();

  EXPECT_EQ(BusySlots(e), 0);
  EXPECT_EQ(e.Value("tarven_task_leases_recovered_total", {{"queue", q}}), 1);
  EXPECT_EQ(e.Value("tarven_tasks_started_total", orphan), 1);
  EXPECT_EQ(e.Value("tarven_tasks_succeeded_total", orphan), 1);
  EXPECT_EQ(e.Value("tarven_tasks_started_total", lost), 1);
  for (const char* family : {"tarven_tasks_succeeded_total", "tarven_tasks_failed_total"})
    EXPECT_EQ(e.Value(family, lost), 0) << family;
  EXPECT_EQ(e.Value("tarven_task_duration_seconds_count", {{"type", "held"}}), 0);
}

}  // namespace
}  // namespace tarven::queue
