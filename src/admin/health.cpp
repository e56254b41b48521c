/*
 * Answers the liveness and readiness checks. Live touches no dependency, while Ready starts a
 * probe for each one, collects the outcomes against one shared deadline and folds them into a
 * single JSON body and status.
 */
#include "admin/health.h"

#include <nlohmann/json.hpp>

#include "admin/console_api.h"

namespace tarven::admin {

using nlohmann::json;

Health::Health(std::vector<DependencyCheck> checks, bool storage_configured,
               std::chrono::nanoseconds timeout)
    : storage_configured_(storage_configured), timeout_(timeout) {
  for (DependencyCheck& check : checks)
    dependencies_.push_back({check.name, std::make_unique<Probe>(std::move(check.check))});
}

HttpResponse Health::Live(const HttpRequest&) const {
  return JsonResponse(200, R"({"status":"ok"})");
}

HttpResponse Health::Ready(const HttpRequest&) const {
  const auto deadline =
      Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout_);
  // All probes are started before the first wait, so their waiting times overlap. With a timeout
  // of 2 s and two hanging servers the answer takes about 2 s, not 4 s. Entry i here belongs to
  // dependencies_[i].
  std::vector<Probe::Pending> pending;
  for (const Dependency& d : dependencies_)
    pending.push_back(d.probe->Start(timeout_));
  bool ready = true;
  json checks = json::object();
  for (size_t i = 0; i < dependencies_.size(); ++i) {
    const ProbeOutcome o = pending[i].WaitUntil(deadline, timeout_);
    json entry = {{"status", o.status.ok() ? "up" : "down"}, {"latency_seconds", o.seconds}};
    if (!o.status.ok()) {
      entry["error"] = o.status.error().message();
      ready = false;
    }
    checks[dependencies_[i].name] = entry;
  }
  checks["storage"] = {{"status", storage_configured_ ? "configured" : "not configured"}};
  const json body = {{"status", ready ? "ready" : "not ready"}, {"checks", checks}};
  // Error texts can hold bytes that are not valid UTF-8, on which dump throws by default; replace
  // substitutes them, so the answer still goes out.
  return JsonResponse(ready ? 200 : 503, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tarven::admin
