// The liveness and readiness checks.
//
// /healthz answers 200 as long as the process serves requests. /readyz asks each dependency at
// the same time, each with the deadline `timeout`, and answers 200 when all answered, 503 when
// one did not; its body names each check with its outcome and latency, and says whether object
// storage is configured (storage is optional and never makes the worker unready). Borrows the
// checks' targets, which must outlive it; safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "admin/http_server.h"
#include "common/context.h"
#include "common/error.h"

namespace tarven::admin {

struct DependencyCheck {
  std::string name;                             // "redis", "postgres"
  std::function<Status(const Context&)> check;  // must honour the context's deadline
};

class Health {
 public:
  Health(std::vector<DependencyCheck> checks, bool storage_configured,
         std::chrono::nanoseconds timeout)
      : checks_(std::move(checks)), storage_configured_(storage_configured), timeout_(timeout) {}

  HttpResponse Live(const HttpRequest& request) const;
  HttpResponse Ready(const HttpRequest& request) const;

 private:
  const std::vector<DependencyCheck> checks_;
  const bool storage_configured_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace tarven::admin
