// Feeds what the queue server tells about its attempts and recovery passes into the worker's
// metric families (metrics::WorkerMetrics: task counts by outcome, run times, busy slots,
// recovered leases). Holds only a reference to the metrics, which must outlive it; safe for
// concurrent use, as WorkerMetrics is, and cheap enough for every attempt.
#pragma once

#include "metrics/worker_metrics.h"
#include "taskq/observer.h"

namespace tarven::queue {

class MetricsObserver : public taskq::Observer {
 public:
  explicit MetricsObserver(metrics::WorkerMetrics& metrics) : metrics_(metrics) {}

  void AttemptStarted(int slot, std::string_view queue, std::string_view type) override;
  void AttemptFinished(int slot, std::string_view queue, std::string_view type,
                       taskq::AttemptOutcome outcome, std::chrono::nanoseconds duration) override;
  void LeasesRecovered(std::string_view queue, int64_t count) override;

 private:
  metrics::WorkerMetrics& metrics_;
};

}  // namespace tarven::queue
