/*
 * Assembles the operations endpoint and controls its lifetime. Start builds the parts over a Redis
 * pool of their own, registers the routes, and opens the listener last, so a request finds a
 * complete router. A request then goes from the HTTP server through the router and, unless its
 * route needs nothing, through the backend gate to a handler. Shutdown runs the other way: the
 * server stops before the Redis pool is closed.
 */
#include "admin/endpoint.h"

#include <string>

#include "admin/backend_gate.h"
#include "admin/console_api.h"
#include "admin/console_assets.h"
#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/import_jobs.h"
#include "admin/metrics_page.h"
#include "admin/router.h"
#include "taskq/inspector.h"

namespace tarven::admin {

// How long a request waits for a place in the backend gate before it is answered "busy".
constexpr std::chrono::milliseconds kGateWait{250};

// Members in dependency order: the HTTP server comes last, so it stops (and no handler runs any
// more) before anything it calls is destroyed.
struct Endpoint::Parts {
  // The initializers use members built before them: inspector takes redis, and api takes inspector
  // and jobs. The postgres check captures the executor itself and not r, which refers to a
  // parameter of Start and is gone once Start returns.
  Parts(const config::AdminConfig& cfg, EndpointResources& r, const logger::Logger& log)
      : redis(r.redis),
        inspector(redis),
        jobs(r.db),
        api(inspector, jobs, cfg.backend_timeout, log),
        health({{"redis", [this](const Context& ctx) { return redis.Ping(ctx); }},
                {"postgres", [&db = r.db](const Context& ctx) { return Ping(db, ctx); }}},
               r.storage_configured, cfg.backend_timeout),
        metrics_page(r.registry, r.labels, inspector, jobs, cfg.backend_timeout,
                     r.sample_before_scrape, log),
        gate(static_cast<int>(cfg.threads), kGateWait),
        router(AccessPolicy{cfg.token, cfg.read_requires_token}, log) {}

  static Status Ping(database::Executor& db, const Context& ctx) {
    // The rows are dropped; a query that comes back without an error is proof enough that the
    // server answers.
    Result<database::Rows> rows = db.Exec(ctx, database::Statement{"SELECT 1", {}});
    if (!rows.ok()) return rows.error();
    return Ok();
  }

  // Everything that reads or acts waits on Redis or PostgreSQL, and passes the gate; the probes
  // and the page's files do not.
  void Add(std::string method, std::string path, Need need, HttpHandler serve) {
    // The guard wraps the handler and not the route, so a place in the gate is taken when the
    // router calls the handler, not before.
    if (need != Need::kNothing) serve = gate.Guard(std::move(serve));
    router.Add({std::move(method), std::move(path), need, std::move(serve)});
  }

  void AddRoutes() {
    const auto get = [this](const char* path, Need need, HttpHandler serve) {
      Add("GET", path, need, std::move(serve));
    };
    get("/healthz", Need::kNothing, [this](const HttpRequest& r) { return health.Live(r); });
    get("/readyz", Need::kNothing, [this](const HttpRequest& r) { return health.Ready(r); });
    get("/metrics", Need::kRead, [this](const HttpRequest& r) { return metrics_page.Serve(r); });
    // Capturing asset by reference is sound because the table is a static that outlives the
    // routes.
    for (const ConsoleAsset& asset : ConsoleAssets())
      get(asset.path.c_str(), Need::kNothing,
          [&asset](const HttpRequest&) { return ServeAsset(asset); });
    get("/api/queues", Need::kRead, [this](const HttpRequest& r) { return api.Queues(r); });
    get("/api/tasks", Need::kRead, [this](const HttpRequest& r) { return api.Tasks(r); });
    get("/api/servers", Need::kRead, [this](const HttpRequest& r) { return api.Servers(r); });
    get("/api/history", Need::kRead, [this](const HttpRequest& r) { return api.History(r); });
    get("/api/imports", Need::kRead, [this](const HttpRequest& r) { return api.Jobs(r); });
    get("/api/imports/items", Need::kRead, [this](const HttpRequest& r) { return api.Items(r); });
    // The lambda copies the pointer, and the literal it points to lives as long as the program.
    // For "run" this adds POST /api/tasks/run and passes "run" to TaskAction.
    for (const char* action : {"run", "archive", "delete", "cancel"}) {
      Add("POST", std::string("/api/tasks/") + action, Need::kAction,
          [this, action](const HttpRequest& r) { return api.TaskAction(r, action); });
    }
    for (const char* action : {"pause", "resume"}) {
      Add("POST", std::string("/api/queues/") + action, Need::kAction,
          [this, action](const HttpRequest& r) { return api.QueueAction(r, action); });
    }
  }

  redis::Client redis;
  taskq::Inspector inspector;
  ImportJobs jobs;
  ConsoleApi api;
  Health health;
  MetricsPage metrics_page;
  BackendGate gate;
  Router router;
  std::unique_ptr<HttpServer> server;
};

namespace {

// The endpoint's own Redis pool: one connection per request thread, none kept idle on purpose.
redis::Options OwnRedisOptions(redis::Options shared, const config::AdminConfig& cfg) {
  shared.pool_size = static_cast<int>(cfg.threads);
  shared.min_idle_conns = 0;
  return shared;
}

}  // namespace

Endpoint::Endpoint(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Endpoint::~Endpoint() {
  if (!parts_) return;
  // Members are destroyed after this body, so without the reset the pool would be closed while
  // handlers could still be using it.
  parts_->server.reset();
  (void)parts_->redis.Close();
}

int Endpoint::port() const {
  return parts_->server->port();
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const config::AdminConfig& cfg,
                                                  EndpointResources resources, logger::Logger log) {
  resources.redis = OwnRedisOptions(resources.redis, cfg);
  auto parts = std::make_unique<Parts>(cfg, resources, log);
  // Routes must be in place before HttpServer::Start, since requests can arrive on its threads
  // before that call returns.
  parts->AddRoutes();
  HttpServerOptions options;
  options.address = cfg.address;
  options.port = static_cast<int>(cfg.port);
  options.threads = static_cast<int>(cfg.threads);
  options.request_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.request_timeout);
  // The handler keeps this plain pointer. It stays valid when parts moves into the Endpoint,
  // because the move passes on ownership and leaves the object where it is.
  Parts* raw = parts.get();
  auto server = HttpServer::Start(
      options, [raw](const HttpRequest& r) { return raw->router.Serve(r); }, log);
  if (!server.ok()) {
    (void)parts->redis.Close();
    return server.error();
  }
  // Set before the log line below, which reads the bound port from the server; with port 0
  // configured that is the port picked by the system.
  parts->server = std::move(*server);
  log.Info("管理接口已启动",
           {logger::String("address", cfg.address), logger::Int("port", parts->server->port()),
            logger::Bool("read_requires_token", cfg.read_requires_token),
            logger::Bool("actions_enabled", !cfg.token.empty())});
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(parts)));
}

}  // namespace tarven::admin
