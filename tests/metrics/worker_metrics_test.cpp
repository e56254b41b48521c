/*
 * The hooks a worker calls are driven by hand and their effect is read from a strict scrape of the
 * registry. The path is hook, label folding, registry, text, parsed samples. Slot gauges depend on
 * starts and finishes being paired for the same slot, while the pool hook takes snapshots and the
 * import hook takes increments. Most expectations compare an optional with a number, so they fail
 * both when a value is wrong and when the series is absent.
 */
#include "metrics/worker_metrics.h"

#include <gtest/gtest.h>

#include "metrics/exposition_check.h"

namespace tarven::metrics {
namespace {

using namespace std::chrono_literals;
using testing::Exposition;
using testing::LabelMap;

// GoogleTest builds a new fixture for each test, so every test starts with an empty registry and
// its own metrics.
class WorkerMetricsTest : public ::testing::Test {
 protected:
  Exposition Scrape() {
    Result<Exposition> parsed = testing::ParseExposition(WriteText(registry_.Collect()));
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    // An empty exposition makes later lookups return none, so the test goes on to fail in its
    // expectations.
    if (!parsed.ok()) return {};
    Status conventions = testing::CheckConventions(*parsed);
    EXPECT_TRUE(conventions.ok()) << conventions.error().message();
    return *parsed;
  }

  Registry registry_;
  // It must be declared after registry_, which its constructor receives: members are built in
  // declaration order and destroyed in reverse. The final 2 gives slots 0 and 1.
  WorkerMetrics metrics_{
      registry_, LabelFolder({"critical", "default"}, {"email:send", "iot_card:import"}), 2};
};

TEST_F(WorkerMetricsTest, EveryKnownSeriesStartsAtZero) {
  Exposition e = Scrape();
  // Nothing has run yet, so a value of 0, as opposed to none, proves that the series was created
  // up front. That includes the "other" labels, which catch unknown names.
  for (const char* family :
       {"tarven_tasks_started_total", "tarven_tasks_succeeded_total", "tarven_tasks_failed_total",
        "tarven_tasks_retried_total", "tarven_tasks_archived_total"}) {
    EXPECT_EQ(e.Value(family, {{"queue", "critical"}, {"type", "email:send"}}), 0) << family;
    EXPECT_EQ(e.Value(family, {{"queue", "other"}, {"type", "other"}}), 0) << family;
  }
  EXPECT_EQ(e.Value("tarven_worker_slot_busy", {{"slot", "1"}}), 0);
  EXPECT_EQ(e.Value("tarven_import_rows_total", {{"kind", "device"}, {"outcome", "skip"}}), 0);
  EXPECT_EQ(e.Value("tarven_pool_connections", {{"pool", "redis"}, {"state", "idle"}}), 0);
  EXPECT_EQ(e.Value("tarven_task_duration_seconds_count", {{"type", "other"}}), 0);
}

TEST_F(WorkerMetricsTest, OutcomesFeedTheirCounters) {
  // A retried or archived attempt counts as failed as well, and its duration is observed. A
  // requeued one counts as started and nothing more: no outcome counter moves and no duration is
  // observed.
  const struct {
    TaskOutcome outcome;
    double succeeded, failed, retried, archived, observed;
  } cases[] = {
      {TaskOutcome::kSucceeded, 1, 0, 0, 0, 1},
      {TaskOutcome::kRetried, 0, 1, 1, 0, 1},
      {TaskOutcome::kArchived, 0, 1, 0, 1, 1},
      {TaskOutcome::kRequeued, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row needs its own registry, since counters kept from the row before would spoil the
    // expected values.
    Registry registry;
    WorkerMetrics m(registry, LabelFolder({"default"}, {"email:send"}), 1);
    m.TaskStarted(0, "default", "email:send");
    m.TaskFinished(0, "default", "email:send", c.outcome, 1500ms);
    Result<Exposition> e = testing::ParseExposition(WriteText(registry.Collect()));
    ASSERT_TRUE(e.ok()) << e.error().message();
    const LabelMap labels = {{"queue", "default"}, {"type", "email:send"}};
    EXPECT_EQ(e->Value("tarven_tasks_started_total", labels), 1);
    EXPECT_EQ(e->Value("tarven_tasks_succeeded_total", labels), c.succeeded);
    EXPECT_EQ(e->Value("tarven_tasks_failed_total", labels), c.failed);
    EXPECT_EQ(e->Value("tarven_tasks_retried_total", labels), c.retried);
    EXPECT_EQ(e->Value("tarven_tasks_archived_total", labels), c.archived);
    EXPECT_EQ(e->Value("tarven_task_duration_seconds_count", {{"type", "email:send"}}), c.observed);
    // 1500 ms is 1.5 seconds, which lies above the bound of 1, so this bucket stays empty even
    // when the count is 1.
    EXPECT_EQ(
        e->Value("tarven_task_duration_seconds_bucket", {{"type", "email:send"}, {"le", "1"}}), 0);
    // The slot is released for all four outcomes, the requeued one included.
    EXPECT_EQ(e->Value("tarven_worker_slot_busy", {{"slot", "0"}}), 0);
  }
}

// A slot starts its next attempt while the outcome of its last one is still being written.
TEST_F(WorkerMetricsTest, ASlotStaysBusyUntilEveryAttemptItStartedFinished) {
  // Two starts followed by one finish leave one attempt open, so the slot still reads 1. A plain
  // flag cleared by the first finish would read 0 too early.
  metrics_.TaskStarted(1, "default", "email:send");
  metrics_.TaskStarted(1, "default", "email:send");
  metrics_.TaskFinished(1, "default", "email:send", TaskOutcome::kSucceeded, 1ms);
  EXPECT_EQ(Scrape().Value("tarven_worker_slot_busy", {{"slot", "1"}}), 1);
  metrics_.TaskFinished(1, "default", "email:send", TaskOutcome::kSucceeded, 1ms);
  EXPECT_EQ(Scrape().Value("tarven_worker_slot_busy", {{"slot", "1"}}), 0);
}

TEST_F(WorkerMetricsTest, UnknownQueuesAndTypesAreFoldedAndSlotsTracked) {
  // Neither name is known to the folder, so both labels become "other".
  metrics_.TaskStarted(1, "bulk", "report:render");
  Exposition running = Scrape();
  EXPECT_EQ(running.Value("tarven_worker_slot_busy", {{"slot", "1"}}), 1);
  EXPECT_EQ(running.Value("tarven_tasks_started_total", {{"queue", "other"}, {"type", "other"}}),
            1);

  metrics_.TaskFinished(1, "bulk", "report:render", TaskOutcome::kArchived, 20ms);
  metrics_.TaskStarted(7, "critical", "email:send");  // no such slot: not recorded as one
  Exposition done = Scrape();
  EXPECT_EQ(done.Value("tarven_worker_slot_busy", {{"slot", "1"}}), 0);
  // No series may appear for slot 7; one that exists with value 0 would fail here too.
  EXPECT_FALSE(done.Value("tarven_worker_slot_busy", {{"slot", "7"}}).has_value());
  EXPECT_EQ(done.Value("tarven_tasks_archived_total", {{"queue", "other"}, {"type", "other"}}), 1);
  // This goes through every started series to show that the raw names were not recorded next to
  // the folded ones.
  for (const auto& s : done.Samples("tarven_tasks_started_total")) {
    EXPECT_NE(s.labels.at("queue"), "bulk");
    EXPECT_NE(s.labels.at("type"), "report:render");
  }
}

TEST_F(WorkerMetricsTest, ImportAndPoolHooks) {
  // Row counts are added up over calls: 1000 + 250 = 1250.
  metrics_.ImportRows(ImportKind::kCard, RowOutcome::kSuccess, 1000);
  metrics_.ImportRows(ImportKind::kCard, RowOutcome::kSuccess, 250);
  metrics_.ImportRows(ImportKind::kDevice, RowOutcome::kFail, 3);
  metrics_.LeasesRecovered("default", 2);
  metrics_.PoolSampled(Pool::kPostgres, PoolStats{25, 7, 3, 0, 0ms});
  metrics_.PoolSampled(Pool::kRedis, PoolStats{10, 1, 0, 2, 750ms});
  // Waits and wait time are running totals taken from the pool, not increments. After 2 waits and
  // 750 ms, the lower figures must neither be added, which would give 3 and 1 second, nor replace
  // the higher ones.
  metrics_.PoolSampled(Pool::kRedis, PoolStats{10, 1, 0, 1, 250ms});  // an older figure: kept
  Exposition e = Scrape();
  EXPECT_EQ(e.Value("tarven_import_rows_total", {{"kind", "card"}, {"outcome", "success"}}), 1250);
  EXPECT_EQ(e.Value("tarven_import_rows_total", {{"kind", "device"}, {"outcome", "fail"}}), 3);
  EXPECT_EQ(e.Value("tarven_task_leases_recovered_total", {{"queue", "default"}}), 2);
  EXPECT_EQ(e.Value("tarven_pool_connections", {{"pool", "postgres"}, {"state", "in_use"}}), 7);
  EXPECT_EQ(e.Value("tarven_pool_connections", {{"pool", "postgres"}, {"state", "idle"}}), 3);
  EXPECT_EQ(e.Value("tarven_pool_waits_total", {{"pool", "redis"}}), 2);
  EXPECT_EQ(e.Value("tarven_pool_wait_seconds_total", {{"pool", "redis"}}), 0.75);
  EXPECT_EQ(e.Value("tarven_pool_max_connections", {{"pool", "postgres"}}), 25);
}

}  // namespace
}  // namespace tarven::metrics
