#include "queue/metrics_observer.h"

namespace tarven::queue {
namespace {

metrics::TaskOutcome ToMetrics(taskq::AttemptOutcome outcome) {
  switch (outcome) {
    case taskq::AttemptOutcome::kSucceeded:
      return metrics::TaskOutcome::kSucceeded;
    case taskq::AttemptOutcome::kRetried:
      return metrics::TaskOutcome::kRetried;
    case taskq::AttemptOutcome::kArchived:
      return metrics::TaskOutcome::kArchived;
    case taskq::AttemptOutcome::kRequeued:
    // An attempt whose outcome this worker did not write frees its slot and counts as neither
    // success nor failure, as a requeued one does: the task's fate is decided elsewhere, by the
    // recovery pass that takes it up (tarven_task_leases_recovered_total) or by the attempt that
    // holds its lease now.
    case taskq::AttemptOutcome::kUnrecorded:
      return metrics::TaskOutcome::kRequeued;
  }
  return metrics::TaskOutcome::kRequeued;
}

}  // namespace

void MetricsObserver::AttemptStarted(int slot, std::string_view queue, std::string_view type) {
  metrics_.TaskStarted(slot, queue, type);
}

void MetricsObserver::AttemptFinished(int slot, std::string_view queue, std::string_view type,
                                      taskq::AttemptOutcome outcome,
                                      std::chrono::nanoseconds duration) {
  metrics_.TaskFinished(slot, queue, type, ToMetrics(outcome), duration);
}

void MetricsObserver::LeasesRecovered(std::string_view queue, int64_t count) {
  if (count > 0) metrics_.LeasesRecovered(queue, count);
}

}  // namespace tarven::queue
