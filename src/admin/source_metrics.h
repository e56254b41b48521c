// Metric families read at scrape time from the shared state in Redis and PostgreSQL. They are the
// same on every worker (each reads the same queues and tables): aggregate them with max, not sum.
//
//   tarven_queue_tasks{queue,state}          tasks per state (pending ... completed)
//   tarven_queue_paused{queue}               1 while the queue is paused
//   tarven_queue_processed_today{queue}      attempts ended today (UTC), failed ones included
//   tarven_queue_failed_today{queue}         attempts failed today (UTC)
//   tarven_queue_servers                     running queue servers (all workers)
//   tarven_queue_slots{state}                worker slots of those servers, busy or idle
//   tarven_queue_running_tasks{queue,type}   tasks running now, by queue and (folded) type
//   tarven_import_jobs{kind,status}          live import jobs per status
//
// Queues are listed as they are in Redis (at most kMaxQueues of them, by name); task types are
// folded as the worker's own families are.
#pragma once

#include <cstddef>
#include <vector>

#include "admin/import_jobs.h"
#include "common/context.h"
#include "common/error.h"
#include "metrics/exposition.h"
#include "metrics/worker_metrics.h"
#include "taskq/inspector.h"

namespace tarven::admin {

inline constexpr size_t kMaxQueues = 100;

Result<std::vector<metrics::FamilySnapshot>> QueueFamilies(const Context& ctx,
                                                           taskq::Inspector& inspector,
                                                           const metrics::LabelFolder& labels);

Result<std::vector<metrics::FamilySnapshot>> ImportFamilies(const Context& ctx, ImportJobs& jobs);

}  // namespace tarven::admin
