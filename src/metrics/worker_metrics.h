// The worker's own metric families and the calls that feed them. Each family is registered once,
// at construction, in the registry given; the calls below are what the parts of the worker that
// see the events call (the "hooks"). They only touch atomics and small locked maps, so they are
// cheap enough for every task and every pool checkout, and safe from any thread.
//
// Label values are bounded: a queue or task type outside the known lists is counted under
// "other", slot numbers outside 0..slots-1 are not recorded, and nothing carries a task id.
//
// Which event feeds which family:
//   TaskStarted     tarven_tasks_started_total{queue,type}, tarven_worker_slot_busy{slot}
//   TaskFinished    tarven_tasks_succeeded_total / _retried_total / _archived_total and
//                   tarven_tasks_failed_total{queue,type} (retried + archived),
//                   tarven_task_duration_seconds{type}, tarven_worker_slot_busy{slot}
//   LeasesRecovered tarven_task_leases_recovered_total{queue}
//   ImportRows      tarven_import_rows_total{kind,outcome}
//   PoolSampled     tarven_pool_connections{pool,state}, tarven_pool_max_connections{pool},
//                   tarven_pool_waits_total{pool}, tarven_pool_wait_seconds_total{pool}
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/pool_stats.h"

#include "metrics/registry.h"

namespace tarven::metrics {

inline constexpr std::string_view kOtherLabel = "other";

// Maps a queue name or task type to a bounded label value.
class LabelFolder {
 public:
  LabelFolder(std::vector<std::string> queues, std::vector<std::string> task_types);
  std::string Queue(std::string_view queue) const;
  std::string TaskType(std::string_view type) const;
  const std::vector<std::string>& queues() const { return queues_; }
  const std::vector<std::string>& task_types() const { return task_types_; }

 private:
  std::vector<std::string> queues_;
  std::vector<std::string> task_types_;
};

// How an attempt ended. kRequeued is the graceful stop putting a running task back: it counts
// as neither success nor failure and its cut-short duration is not observed.
enum class TaskOutcome { kSucceeded, kRetried, kArchived, kRequeued };
enum class ImportKind { kCard, kDevice };
enum class RowOutcome { kSuccess, kSkip, kFail };
enum class Pool { kPostgres, kRedis };

class WorkerMetrics {
 public:
  // `slots`: the queue server's concurrency.
  WorkerMetrics(Registry& registry, LabelFolder labels, int slots);

  const LabelFolder& labels() const { return labels_; }

  // The queue server: a slot fetched a task and starts its handler.
  void TaskStarted(int slot, std::string_view queue, std::string_view type);
  // The queue server: the attempt's outcome was written. A slot can start its next attempt
  // before that (taskq/observer.h): the slot counts as busy until every attempt it started has
  // finished.
  void TaskFinished(int slot, std::string_view queue, std::string_view type, TaskOutcome outcome,
                    std::chrono::nanoseconds duration);
  // The queue server's recovery pass took up `count` tasks whose lease had run out.
  void LeasesRecovered(std::string_view queue, int64_t count);
  // The import handlers, after each batch: rows of that batch by outcome.
  void ImportRows(ImportKind kind, RowOutcome outcome, int64_t rows);
  // The metrics page, before each scrape: a pool's own figures (the pools keep them, so that a
  // checkout costs nothing more).
  void PoolSampled(Pool pool, const PoolStats& stats);

 private:
  void InitialiseSeries();
  // One more (+1) or one fewer (-1) attempt open on `slot`.
  void MarkSlot(int slot, int change);

  const LabelFolder labels_;
  const int slots_;
  CounterFamily& started_;
  CounterFamily& succeeded_;
  CounterFamily& failed_;
  CounterFamily& retried_;
  CounterFamily& archived_;
  HistogramFamily& duration_;
  GaugeFamily& slot_busy_;
  std::mutex slots_mu_;
  std::vector<int> slot_open_;  // per slot: attempts started and not yet finished
  CounterFamily& leases_recovered_;
  CounterFamily& import_rows_;
  GaugeFamily& pool_connections_;
  GaugeFamily& pool_max_;
  CounterFamily& pool_waits_;
  CounterFamily& pool_wait_seconds_;
};

}  // namespace tarven::metrics
