// The worker's queue server: the task-queue facility's server, configured from the queue section,
// together with the application logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/worker_metrics.h"
#include "redis/client.h"
#include "taskq/handler.h"
#include "taskq/server.h"

namespace tarven::queue {

// Queue name -> weight from `queue.queues`; critical 6, default 3, low 1 when that is empty. Bad
// entries (a weight of 0 or less, a blank name) are passed on: the facility leaves them out.
std::map<std::string, int64_t> ParseQueueConfig(const config::QueueConfig& cfg);

// The facility's settings: the Redis address, password and database of `redis` (nothing else of
// its options), the concurrency (10 when 0 or less), the queues of ParseQueueConfig with weighted
// priority, the concurrency limits per task type of `queue.limits`, warnings-only diagnostics on
// standard error, an 8 s shutdown wait, a 1 s idle poll and a 5 s check for due tasks.
taskq::ServerConfig BuildServerConfig(const redis::Options& redis, const config::QueueConfig& cfg);

// Run blocks on one thread while Shutdown is called from another; exactly one graceful stop ever
// runs (a second caller waits for the first to complete). Safe for concurrent use.
class Server {
 public:
  // `observer`, when given, is told of every attempt and recovery pass (it replaces the
  // observer of `config`) and lives as long as the server.
  Server(taskq::ServerConfig config, logger::Logger logger,
         std::unique_ptr<taskq::Observer> observer = nullptr);

  // Processes tasks with `handler` until the server is stopped by SIGINT or SIGTERM (SIGTSTP only
  // stops the fetching) or by Shutdown; then returns success. Also returns success, without
  // processing anything, when Shutdown came before the first Run (a signal that arrives while the
  // worker is still starting). Fails at once, logging "Worker 服务器运行失败", when processing
  // cannot start for another reason (the server is already running). `handler` must outlive the
  // graceful stop.
  Status Run(taskq::Handler& handler);

  // The graceful stop: stops fetching, waits up to 8 s for running handlers, puts the tasks of
  // the ones still running back on their queues, closes the facility's connections. When it
  // returns no handler is running. Returns at once once the server is closed.
  void Shutdown();

 private:
  std::unique_ptr<taskq::Observer> observer_;  // outlives server_, whose stop may still call it
  std::unique_ptr<taskq::Server> server_;
  logger::Logger logger_;
  std::atomic<bool> run_called_{false};
  std::atomic<bool> shutdown_requested_{false};  // set before the facility's server is closed
};

// Only configures: connects to nothing and never fails. The shared client only lends its
// address, password and database number; the server opens connections of its own. With
// `metrics` (which must outlive the server) the server's attempts and recovery passes feed the
// task families; without, nothing is observed.
std::unique_ptr<Server> NewServer(const redis::Client& redis, const config::QueueConfig& cfg,
                                  logger::Logger logger, metrics::WorkerMetrics* metrics = nullptr);

}  // namespace tarven::queue
