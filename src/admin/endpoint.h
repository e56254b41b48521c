// The worker's operations endpoint: Prometheus metrics (/metrics), liveness and readiness
// (/healthz, /readyz), and the web console (/) with its JSON API (/api/...), on one HTTP
// listener. It is started after PostgreSQL is open and stopped before PostgreSQL is closed.
//
// It never holds up task processing: it has its own few threads (admin.threads) and its own small
// Redis pool (one connection per thread), it uses at most admin.threads connections of the shared
// PostgreSQL pool, and every Redis or PostgreSQL call it makes ends at admin.backend_timeout.
// While a server hangs, one thread stays free for the probes (admin/backend_gate.h) and /readyz
// still answers within admin.backend_timeout (admin/probe.h).
//
// Owns its threads and its Redis pool; borrows the database handle, the registry and the label
// folder, which must outlive it. Destroying it stops the listener and waits for the requests in
// progress.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "logger/logger.h"
#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "redis/client.h"

namespace tarven::admin {

struct EndpointResources {
  database::Executor& db;
  redis::Options redis;  // of the shared client; the endpoint opens a small pool of its own
  bool storage_configured = false;
  const metrics::Registry& registry;
  const metrics::LabelFolder& labels;
  // Runs before each scrape of /metrics (may be empty): see MetricsPage.
  std::function<void()> sample_before_scrape = {};
};

class Endpoint {
 public:
  // Listens on admin.address:admin.port (0 picks a free port) and logs "管理接口已启动"; fails
  // when the address cannot be bound. The token is never logged.
  static Result<std::unique_ptr<Endpoint>> Start(const config::AdminConfig& cfg,
                                                 EndpointResources resources, logger::Logger log);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int port() const;

 private:
  struct Parts;
  explicit Endpoint(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tarven::admin
