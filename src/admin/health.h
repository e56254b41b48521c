// The liveness and readiness checks.
//
// /healthz answers 200 as long as the process serves requests. /readyz asks each dependency at
// the same time, each with the deadline `timeout`, and answers 200 when all answered, 503 when
// one did not; its body names each check with its outcome and latency, and says whether object
// storage is configured (storage is optional and never makes the worker unready). It answers
// within `timeout` even while a server hangs: each check runs as an admin::Probe, at most one at a
// time per dependency. Borrows the checks' targets, which must outlive it; safe for concurrent
// use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/http_server.h"
#include "admin/probe.h"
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
         std::chrono::nanoseconds timeout);

  HttpResponse Live(const HttpRequest& request) const;
  HttpResponse Ready(const HttpRequest& request) const;

 private:
  struct Dependency {
    std::string name;
    std::unique_ptr<Probe> probe;
  };
  std::vector<Dependency> dependencies_;
  const bool storage_configured_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace tarven::admin
