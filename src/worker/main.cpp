// The worker process: brings the services up in a fixed order, runs the queue server in the
// background until SIGINT or SIGTERM, then takes everything down in the reverse order.
//
// Exit status: 0 after a signal-driven shutdown, 1 after a fatal log entry, 2 when start-up is
// aborted before logging exists (the message then goes to standard error).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "admin/endpoint.h"
#include "bootstrap/directories.h"
#include "common/context.h"
#include "common/signals.h"
#include "config/loader.h"
#include "database/postgres.h"
#include "errors/codes.h"
#include "logger/init.h"
#include "logger/logger.h"
#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "queue/handler.h"
#include "queue/server.h"
#include "redis/client.h"
#include "storage/init_storage.h"
#include "worker/startup.h"

namespace tarven::worker {
namespace {

// Writes straight to standard error because the loggers may not exist yet. std::exit does not
// unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void Abort(std::string_view prefix, const Error& error) {
  std::string line = std::string(prefix) + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

// The order matters: the directories come from the loaded configuration, and they are ensured
// before the loggers open files in them. That is also why EnsureDirectories gets a null logger
// here.
config::Config LoadOrAbort() {
  if (Status codes = errors::CheckErrorMessages(errors::allErrorCodes(), errors::errorMessages());
      !codes.ok()) {
    Abort("", codes.error());
  }
  Result<config::Config> cfg = config::Load();
  if (!cfg.ok()) Abort("加载配置失败: ", cfg.error());
  if (auto dirs = bootstrap::EnsureDirectories(*cfg, nullptr); !dirs.ok()) {
    Abort("初始化目录失败: ", dirs.error());
  }
  const config::LoggingConfig& l = cfg->logging;
  if (Status s = logger::InitLoggers(l.level, l.development, l.app_log, l.access_log); !s.ok()) {
    Abort("初始化日志失败: ", s.error());
  }
  // The value sits inside the Result, so without the move it would be copied.
  return std::move(*cfg);
}

// Pings once so that an unreachable Redis ends start-up here instead of surfacing at the first
// use. The lines after the check rely on Fatal ending the process.
std::shared_ptr<redis::Client> ConnectRedis(const config::RedisConfig& cfg,
                                            const logger::Logger& log) {
  auto client = std::make_shared<redis::Client>(RedisOptions(cfg));
  if (Status s = client->Ping(Context::Background()); !s.ok()) {
    log.Fatal("连接 Redis 失败", {logger::Err(s.error())});
  }
  log.Info("Redis 已连接", {logger::String("address", client->options().address)});
  return client;
}

// Feeds tarven_import_rows_total from the import handlers. They are built with the router, before
// the metric families exist (those are labelled with the router's task types), so the families are
// bound once built, before any task runs; until then, and without the operations endpoint,
// nothing is fed.
class ImportRowsFeed {
 public:
  void Bind(metrics::WorkerMetrics* metrics) { metrics_.store(metrics, std::memory_order_release); }

  task::ImportRowsObserver For(metrics::ImportKind kind) {
    return [this, kind](int64_t success, int64_t skip, int64_t fail) {
      metrics::WorkerMetrics* m = metrics_.load(std::memory_order_acquire);
      if (m == nullptr) return;
      for (auto [outcome, rows] : {std::pair{metrics::RowOutcome::kSuccess, success},
                                   {metrics::RowOutcome::kSkip, skip},
                                   {metrics::RowOutcome::kFail, fail}}) {
        if (rows > 0) m->ImportRows(kind, outcome, rows);
      }
    };
  }

 private:
  std::atomic<metrics::WorkerMetrics*> metrics_{nullptr};
};

// The operations endpoint when admin.enabled is set, else null. A configured endpoint that cannot
// listen is fatal, like an unreachable Redis.
std::unique_ptr<admin::Endpoint> StartEndpoint(const config::Config& cfg,
                                               admin::EndpointResources resources,
                                               const logger::Logger& log) {
  if (!cfg.admin.enabled) return nullptr;
  auto endpoint = admin::Endpoint::Start(cfg.admin, std::move(resources), log);
  if (!endpoint.ok()) log.Fatal("启动管理接口失败", {logger::Err(endpoint.error())});
  return std::move(*endpoint);
}

int Run() {
  const config::Config cfg = LoadOrAbort();
  const logger::Logger log = logger::GetAppLogger();
  log.Info("Worker 服务启动中...");

  std::shared_ptr<redis::Client> rdb = ConnectRedis(cfg.redis, log);
  Result<std::shared_ptr<database::DB>> db = database::InitPostgreSQL(cfg.database, log);
  if (!db.ok()) log.Fatal("初始化 PostgreSQL 失败", {logger::Err(db.error())});
  std::shared_ptr<storage::Service> storage = storage::initStorage(cfg.storage, log);

  // The queue server is built after the router (it logs nothing and connects to nothing), since
  // the metric families it feeds are labelled with the router's task types.
  ImportRowsFeed import_rows;
  queue::Handler handler = queue::NewHandler(
      *db, rdb, storage, log, cfg.queue.max_payload_size,
      {import_rows.For(metrics::ImportKind::kCard), import_rows.For(metrics::ImportKind::kDevice)});
  Result<std::shared_ptr<queue::Mux>> mux = handler.RegisterHandlers();
  if (!mux.ok()) log.Fatal("注册任务处理器失败", {logger::Err(mux.error())});

  // The families that the queue server, the handlers and the pools feed as they run; the queue
  // server feeds them only while the operations endpoint shows them.
  const taskq::ServerConfig served = queue::BuildServerConfig(rdb->options(), cfg.queue);
  metrics::Registry registry;
  metrics::WorkerMetrics worker_metrics(
      registry, metrics::LabelFolder(QueueNames(served), (*mux)->Types()), served.concurrency);
  std::unique_ptr<queue::Server> server =
      queue::NewServer(*rdb, cfg.queue, log, cfg.admin.enabled ? &worker_metrics : nullptr);
  if (cfg.admin.enabled) import_rows.Bind(&worker_metrics);
  const std::string queues = QueuesJson(cfg.queue.queues);
  log.Info("Worker 服务器配置完成",
           {logger::Int("concurrency", cfg.queue.concurrency), logger::RawJson("queues", queues)});

  std::unique_ptr<admin::Endpoint> endpoint =
      StartEndpoint(cfg,
                    {**db, rdb->options(), storage != nullptr, registry, worker_metrics.labels(),
                     [&worker_metrics, &pg = **db, &rdb] {
                       worker_metrics.PoolSampled(metrics::Pool::kPostgres, pg.Stats());
                       worker_metrics.PoolSampled(metrics::Pool::kRedis, rdb->Stats());
                     }},
                    log);

  auto stop_signals = signals::Subscribe({SIGINT, SIGTERM}, 1);
  std::thread runner([&server, &mux, &log] {
    if (Status s = server->Run(**mux); !s.ok()) {
      log.Fatal("Worker 服务器运行失败", {logger::Err(s.error())});
    }
  });
  log.Info("Worker 服务器已启动");
  stop_signals->Wait(Context::Background());

  log.Info("正在关闭 Worker 服务器...");
  server->Shutdown();
  runner.join();
  log.Info("Worker 服务器已停止");
  endpoint.reset();

  (*db)->Close();
  if (Status s = rdb->Close(); !s.ok()) {
    log.Error("关闭 Redis 客户端失败", {logger::Err(s.error())});
  }
  (void)logger::Sync();
  return 0;
}

}  // namespace
}  // namespace tarven::worker

int main() {
  return tarven::worker::Run();
}
