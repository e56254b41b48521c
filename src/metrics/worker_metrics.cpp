/*
 * Turns worker events into metric updates. The constructor registers the families and creates the
 * series known in advance; after that each hook turns its arguments into label values, looks up
 * the child with With and updates it. Queue and type names pass through LabelFolder first, which
 * bounds the number of series. The only changing state kept outside the registry is slot_open_,
 * which relies on each TaskStarted being matched by one TaskFinished for the same slot. Pool
 * figures come in as readings of totals kept elsewhere, not as events.
 */
#include "metrics/worker_metrics.h"

#include <algorithm>

namespace tarven::metrics {
namespace {

// From 5 ms (a request task's bookkeeping) to an hour (a large import).
const std::vector<double> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                             5,     10,   30,    60,   120, 300,  600, 1800, 3600};

std::string_view KindName(ImportKind kind) {
  return kind == ImportKind::kCard ? "card" : "device";
}

std::string_view RowOutcomeName(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::kSuccess:
      return "success";
    case RowOutcome::kSkip:
      return "skip";
    case RowOutcome::kFail:
      return "fail";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  // Leaving `default` out of the switch lets the compiler warn when a new enumerator is not
  // handled.
  return kOtherLabel;
}

std::string_view PoolName(Pool pool) {
  return pool == Pool::kPostgres ? "postgres" : "redis";
}

// The match is exact and case-sensitive: with {"low"} known, "low" stays "low" while "Low" becomes
// "other".
std::string Folded(const std::vector<std::string>& known, std::string_view value) {
  const bool is_known = std::find(known.begin(), known.end(), value) != known.end();
  return std::string(is_known ? value : kOtherLabel);
}

}  // namespace

LabelFolder::LabelFolder(std::vector<std::string> queues, std::vector<std::string> task_types)
    : queues_(std::move(queues)), task_types_(std::move(task_types)) {}

std::string LabelFolder::Queue(std::string_view queue) const {
  return Folded(queues_, queue);
}

std::string LabelFolder::TaskType(std::string_view type) const {
  return Folded(task_types_, type);
}

// The family members are references into `registry`, which must therefore outlive this object. A
// second instance on the same registry would register the same names again and trip the assert in
// Registry::Add. A negative `slots` gives an empty slot_open_, and MarkSlot then ignores every
// slot.
WorkerMetrics::WorkerMetrics(Registry& registry, LabelFolder labels, int slots)
    : labels_(std::move(labels)),
      slots_(slots),
      started_(registry.AddCounter("tarven_tasks_started_total", "Attempts started by this worker.",
                                   {"queue", "type"})),
      succeeded_(registry.AddCounter("tarven_tasks_succeeded_total", "Attempts that succeeded.",
                                     {"queue", "type"})),
      failed_(registry.AddCounter("tarven_tasks_failed_total",
                                  "Attempts that failed (retried or archived).",
                                  {"queue", "type"})),
      retried_(registry.AddCounter("tarven_tasks_retried_total",
                                   "Failed attempts whose task was scheduled for a retry.",
                                   {"queue", "type"})),
      archived_(registry.AddCounter("tarven_tasks_archived_total",
                                    "Attempts whose task was given up and archived.",
                                    {"queue", "type"})),
      duration_(registry.AddHistogram("tarven_task_duration_seconds",
                                      "Run time of finished attempts.", {"type"}, kDurationBounds)),
      slot_busy_(registry.AddGauge("tarven_worker_slot_busy",
                                   "1 while the worker slot runs a task or writes its outcome.",
                                   {"slot"})),
      slot_open_(static_cast<size_t>(std::max(slots, 0))),
      leases_recovered_(registry.AddCounter(
          "tarven_task_leases_recovered_total",
          "Tasks taken up by recovery after their worker's lease ran out.", {"queue"})),
      import_rows_(registry.AddCounter("tarven_import_rows_total",
                                       "Import rows processed by this worker, by outcome.",
                                       {"kind", "outcome"})),
      pool_connections_(registry.AddGauge("tarven_pool_connections",
                                          "Open connections of a pool, in use or idle.",
                                          {"pool", "state"})),
      pool_max_(registry.AddGauge("tarven_pool_max_connections",
                                  "Most connections a pool opens at once.", {"pool"})),
      pool_waits_(registry.AddCounter("tarven_pool_waits_total",
                                      "Checkouts that found no free connection and waited.",
                                      {"pool"})),
      pool_wait_seconds_(registry.AddCounter("tarven_pool_wait_seconds_total",
                                             "Time spent waiting for a free connection.",
                                             {"pool"})) {
  InitialiseSeries();
}

// Every known combination starts at zero, so rates and dashboards see a series before the first
// event.
void WorkerMetrics::InitialiseSeries() {
  // Copies, so that "other" can be appended without changing the folder's own lists. Two queues
  // and three types make (2 + 1) * (3 + 1) = 12 series for each of the five task counters. A list
  // that already holds "other" does no harm, since With returns the existing child.
  std::vector<std::string> queues = labels_.queues(), types = labels_.task_types();
  queues.emplace_back(kOtherLabel);
  types.emplace_back(kOtherLabel);
  for (const auto& queue : queues) {
    for (const auto& type : types) {
      for (CounterFamily* family : {&started_, &succeeded_, &failed_, &retried_, &archived_})
        family->With({queue, type});
    }
    leases_recovered_.With({queue});
  }
  for (const auto& type : types)
    duration_.With({type});
  // With alone is enough to create the series: a new gauge or counter starts at 0.
  for (int slot = 0; slot < slots_; ++slot)
    slot_busy_.With({std::to_string(slot)});
  for (ImportKind kind : {ImportKind::kCard, ImportKind::kDevice}) {
    for (RowOutcome outcome : {RowOutcome::kSuccess, RowOutcome::kSkip, RowOutcome::kFail})
      import_rows_.With({std::string(KindName(kind)), std::string(RowOutcomeName(outcome))});
  }
  for (Pool pool : {Pool::kPostgres, Pool::kRedis}) {
    const std::string name(PoolName(pool));
    pool_connections_.With({name, "in_use"});
    pool_connections_.With({name, "idle"});
    pool_waits_.With({name});
    pool_wait_seconds_.With({name});
  }
}

void WorkerMetrics::MarkSlot(int slot, int change) {
  if (slot < 0 || slot >= slots_) return;
  // Held until the gauge is written. Otherwise two threads could change the count in one order and
  // set the gauge in the other, leaving an idle slot shown as busy.
  std::lock_guard lock(slots_mu_);
  int& open = slot_open_[static_cast<size_t>(slot)];
  // Overlapping attempts on a slot take the count 0, 1, 2, 1, 0, and the gauge drops to 0 only at
  // the last step. The floor keeps an unmatched finish from going to -1, which would make the next
  // start look idle.
  open = std::max(0, open + change);
  slot_busy_.With({std::to_string(slot)}).Set(open > 0 ? 1 : 0);
}

void WorkerMetrics::TaskStarted(int slot, std::string_view queue, std::string_view type) {
  started_.With({labels_.Queue(queue), labels_.TaskType(type)}).Add();
  MarkSlot(slot, +1);
}

void WorkerMetrics::TaskFinished(int slot, std::string_view queue, std::string_view type,
                                 TaskOutcome outcome, std::chrono::nanoseconds duration) {
  // Comes before the requeue check because a requeued attempt opened the slot in TaskStarted as
  // well. Such an attempt stays in the started counter, so started can exceed succeeded plus
  // failed even when nothing is running.
  MarkSlot(slot, -1);
  if (outcome == TaskOutcome::kRequeued) return;
  const std::vector<std::string> labels = {labels_.Queue(queue), labels_.TaskType(type)};
  switch (outcome) {
    case TaskOutcome::kSucceeded:
      succeeded_.With(labels).Add();
      break;
    case TaskOutcome::kRetried:
      // Retried and archived attempts also count as failed, which keeps failed equal to their sum.
      // The two adds are separate, so a scrape in between can see them differ by one.
      retried_.With(labels).Add();
      failed_.With(labels).Add();
      break;
    case TaskOutcome::kArchived:
      archived_.With(labels).Add();
      failed_.With(labels).Add();
      break;
    // Already returned above; the case is here so that the switch names every enumerator.
    case TaskOutcome::kRequeued:
      break;
  }
  // labels[1] is the folded type; this family has no queue label. The histogram takes seconds, so
  // an attempt of 300 ms is observed as 0.3 and lands in the 0.5 bucket.
  duration_.With({labels[1]}).Observe(std::chrono::duration<double>(duration).count());
}

void WorkerMetrics::LeasesRecovered(std::string_view queue, int64_t count) {
  // A `count` of zero or less changes nothing, because Counter::Add ignores it.
  leases_recovered_.With({labels_.Queue(queue)}).Add(static_cast<double>(count));
}

void WorkerMetrics::ImportRows(ImportKind kind, RowOutcome outcome, int64_t rows) {
  import_rows_.With({std::string(KindName(kind)), std::string(RowOutcomeName(outcome))})
      .Add(static_cast<double>(rows));
}

void WorkerMetrics::PoolSampled(Pool pool, const PoolStats& stats) {
  const std::string name(PoolName(pool));
  pool_connections_.With({name, "in_use"}).Set(static_cast<double>(stats.in_use));
  pool_connections_.With({name, "idle"}).Set(static_cast<double>(stats.idle));
  pool_max_.With({name}).Set(static_cast<double>(stats.max_open));
  // The pool reports running totals, so they are raised to, not added: readings of 10 and then 14
  // leave the counter at 14, where adding would give 24. Should a later reading be lower, say 3,
  // the counter stays at 14 until the total passes it.
  pool_waits_.With({name}).RaiseTo(static_cast<double>(stats.waits));
  pool_wait_seconds_.With({name}).RaiseTo(std::chrono::duration<double>(stats.waited).count());
}

}  // namespace tarven::metrics
