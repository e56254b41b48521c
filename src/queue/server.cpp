#include "queue/server.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "queue/metrics_observer.h"

namespace tarven::queue {
namespace {

constexpr int kDefaultConcurrency = 10;

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would turn it
// negative.
int ClampToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

taskq::ServerConfig ObservedBy(taskq::ServerConfig config, taskq::Observer* observer) {
  if (observer != nullptr) config.observer = observer;
  return config;
}

}  // namespace

std::map<std::string, int64_t> ParseQueueConfig(const config::QueueConfig& cfg) {
  // The defaults apply as a set: configuring even one queue replaces all three.
  if (cfg.queues.empty()) return {{"critical", 6}, {"default", 3}, {"low", 1}};
  return cfg.queues;
}

taskq::ServerConfig BuildServerConfig(const redis::Options& redis, const config::QueueConfig& cfg) {
  taskq::ServerConfig sc;
  sc.redis = redis;  // the same mode, servers and time-outs as the shared client
  sc.concurrency = cfg.concurrency > 0 ? ClampToInt(cfg.concurrency) : kDefaultConcurrency;
  sc.prefetch = ClampToInt(cfg.prefetch);
  sc.queues.clear();
  for (const auto& [name, weight] : ParseQueueConfig(cfg))
    sc.queues[name] = ClampToInt(weight);
  for (const auto& [type, limit] : cfg.limits)
    sc.type_limits[type] = ClampToInt(limit);
  sc.durability.replicas = ClampToInt(cfg.wait_replicas);
  sc.durability.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.wait_timeout);
  sc.log_level = taskq::LogLevel::kWarn;
  sc.shutdown_timeout = std::chrono::seconds(8);
  sc.poll_interval = std::chrono::seconds(1);
  sc.forward_interval = std::chrono::seconds(5);
  return sc;
}

Server::Server(taskq::ServerConfig config, logger::Logger logger,
               std::unique_ptr<taskq::Observer> observer)
    : observer_(std::move(observer)),
      server_(std::make_unique<taskq::Server>(ObservedBy(std::move(config), observer_.get()))),
      logger_(std::move(logger)) {}

std::unique_ptr<Server> NewServer(const redis::Client& redis, const config::QueueConfig& cfg,
                                  logger::Logger logger, metrics::WorkerMetrics* metrics) {
  std::unique_ptr<taskq::Observer> observer;
  if (metrics != nullptr) observer = std::make_unique<MetricsObserver>(*metrics);
  return std::make_unique<Server>(BuildServerConfig(redis.options(), cfg), std::move(logger),
                                  std::move(observer));
}

Status Server::Run(taskq::Handler& handler) {
  logger_.Info("Worker 服务器启动中...");
  const bool first_run = !run_called_.exchange(true);
  Status ran = server_->Run(handler);
  // A stop requested before the first run began closed the server first: nothing was left to do.
  if (!ran.ok() && first_run && shutdown_requested_.load()) return Ok();
  if (!ran.ok()) logger_.Error("Worker 服务器运行失败", {logger::Err(ran.error())});
  return ran;
}

void Server::Shutdown() {
  logger_.Info("Worker 服务器关闭中...");
  shutdown_requested_.store(true);
  server_->Shutdown();
  logger_.Info("Worker 服务器已关闭");
}

}  // namespace tarven::queue
