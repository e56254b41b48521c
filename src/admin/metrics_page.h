// GET /metrics: the worker's own families from the registry, the process figures, and the
// families read at scrape time from Redis and PostgreSQL (admin/source_metrics.h), in the
// Prometheus text format. A source that cannot be read leaves its families out and sets
// tarven_metrics_source_up{source} to 0, so a scrape still succeeds while Redis or PostgreSQL
// is down. Each source gets the deadline `backend_timeout`. `sample` (may be empty) runs first,
// to bring figures kept elsewhere (the connection pools') into the registry. Borrows everything
// it is given; safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>

#include "admin/http_server.h"
#include "admin/import_jobs.h"
#include "logger/logger.h"
#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "taskq/inspector.h"

namespace tarven::admin {

class MetricsPage {
 public:
  MetricsPage(const metrics::Registry& registry, const metrics::LabelFolder& labels,
              taskq::Inspector& inspector, ImportJobs& jobs,
              std::chrono::nanoseconds backend_timeout, std::function<void()> sample,
              logger::Logger log)
      : registry_(registry),
        labels_(labels),
        inspector_(inspector),
        jobs_(jobs),
        backend_timeout_(backend_timeout),
        sample_(std::move(sample)),
        log_(std::move(log)) {}

  HttpResponse Serve(const HttpRequest& request) const;

 private:
  const metrics::Registry& registry_;
  const metrics::LabelFolder& labels_;
  taskq::Inspector& inspector_;
  ImportJobs& jobs_;
  const std::chrono::nanoseconds backend_timeout_;
  const std::function<void()> sample_;
  const logger::Logger log_;
};

}  // namespace tarven::admin
