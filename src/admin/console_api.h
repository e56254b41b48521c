// The JSON API behind the web console: queues and their counts, tasks of one state, running
// workers, daily history, import jobs and their items (GET), and the task and queue actions
// (POST). Access is checked by the router before these are called.
//
// Every Redis and PostgreSQL call gets its own deadline (`backend_timeout`), so a request never
// waits longer than that per call on a slow server. Each action is logged with the peer's
// address, the action, the queue and the task id. Borrows the inspector and the job views, which
// must outlive it; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>

#include "admin/http_server.h"
#include "admin/import_jobs.h"
#include "logger/logger.h"
#include "taskq/inspector.h"

namespace tarven::admin {

// Responses of the API: JSON bodies, errors as {"error": "..."}.
HttpResponse JsonResponse(int status, const std::string& json);
HttpResponse ErrorResponse(int status, std::string_view message);

class ConsoleApi {
 public:
  ConsoleApi(taskq::Inspector& inspector, ImportJobs& jobs,
             std::chrono::nanoseconds backend_timeout, logger::Logger log)
      : inspector_(inspector),
        jobs_(jobs),
        backend_timeout_(backend_timeout),
        log_(std::move(log)) {}

  // GET /api/queues: every queue with its counts per state and whether it is paused.
  HttpResponse Queues(const HttpRequest& request) const;
  // GET /api/tasks?queue=Q&state=S&page=N&size=M
  HttpResponse Tasks(const HttpRequest& request) const;
  // GET /api/servers: running workers and the task of each busy slot.
  HttpResponse Servers(const HttpRequest& request) const;
  // GET /api/history?days=N: processed and failed per queue per day, today first.
  HttpResponse History(const HttpRequest& request) const;
  // GET /api/imports?kind=card|device&status=S&q=TEXT&page=N&size=M
  HttpResponse Jobs(const HttpRequest& request) const;
  // GET /api/imports/items?kind=card|device&id=J&list=skipped|failed&q=TEXT&page=N&size=M
  HttpResponse Items(const HttpRequest& request) const;

  // POST /api/tasks/{run,archive,delete,cancel} with {"queue": Q, "id": ID}
  HttpResponse TaskAction(const HttpRequest& request, std::string_view action) const;
  // POST /api/queues/{pause,resume} with {"queue": Q}
  HttpResponse QueueAction(const HttpRequest& request, std::string_view action) const;

 private:
  Context BackendContext() const;
  HttpResponse Acted(const HttpRequest& request, std::string_view action, const std::string& queue,
                     const std::string& id, const Status& done) const;

  taskq::Inspector& inspector_;
  ImportJobs& jobs_;
  const std::chrono::nanoseconds backend_timeout_;
  const logger::Logger log_;
};

}  // namespace tarven::admin
