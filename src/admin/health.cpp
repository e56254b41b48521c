#include "admin/health.h"

#include <nlohmann/json.hpp>

#include <future>
#include <system_error>

#include "admin/console_api.h"

namespace tarven::admin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Outcome {
  Status status;
  double seconds = 0;
};

Outcome Run(const DependencyCheck& check, const Context& ctx) {
  const auto begin = Clock::now();
  Status status = check.check(ctx);
  return Outcome{std::move(status), std::chrono::duration<double>(Clock::now() - begin).count()};
}

// Starts every check on a thread of its own (inline when no thread can be had) and collects
// them; the shared deadline bounds the whole call.
std::vector<Outcome> RunAll(const std::vector<DependencyCheck>& checks, const Context& ctx) {
  std::vector<std::future<Outcome>> running;
  std::vector<Outcome> done;
  for (const DependencyCheck& check : checks) {
    try {
      running.push_back(std::async(std::launch::async, Run, std::cref(check), ctx));
    } catch (const std::system_error&) {
      std::promise<Outcome> inline_result;
      inline_result.set_value(Run(check, ctx));
      running.push_back(inline_result.get_future());
    }
  }
  for (auto& r : running)
    done.push_back(r.get());
  return done;
}

}  // namespace

HttpResponse Health::Live(const HttpRequest&) const {
  return JsonResponse(200, R"({"status":"ok"})");
}

HttpResponse Health::Ready(const HttpRequest&) const {
  const Context ctx = Context::Background().WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(timeout_));
  const std::vector<Outcome> outcomes = RunAll(checks_, ctx);
  bool ready = true;
  json checks = json::object();
  for (size_t i = 0; i < checks_.size(); ++i) {
    const Outcome& o = outcomes[i];
    json entry = {{"status", o.status.ok() ? "up" : "down"}, {"latency_seconds", o.seconds}};
    if (!o.status.ok()) {
      entry["error"] = o.status.error().message();
      ready = false;
    }
    checks[checks_[i].name] = entry;
  }
  checks["storage"] = {{"status", storage_configured_ ? "configured" : "not configured"}};
  const json body = {{"status", ready ? "ready" : "not ready"}, {"checks", checks}};
  return JsonResponse(ready ? 200 : 503, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tarven::admin
