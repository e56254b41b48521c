/*
 * Finds the route for a request, checks access against that route's need, and only then calls its
 * handler.
 */
#include "admin/router.h"

#include "admin/console_api.h"

namespace tarven::admin {

HttpResponse Router::Serve(const HttpRequest& request) const {
  const Route* match = nullptr;
  std::string allowed;
  // The loop runs to the end because a 405 must list the path's other methods: with GET and POST
  // routes, a PUT gets "GET, POST". If a path and method were added twice, the later route wins.
  for (const Route& route : routes_) {
    if (route.path != request.path) continue;
    if (route.method == request.method) match = &route;
    allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  if (allowed.empty()) return ErrorResponse(404, "not found");
  if (match == nullptr) {
    HttpResponse response = ErrorResponse(405, "method not allowed");
    response.headers.emplace_back("Allow", allowed);
    return response;
  }
  const AccessDecision access = CheckAccess(policy_, request, match->need);
  if (!access.allowed()) {
    if (match->need == Need::kAction) {
      log_.Warn("管理操作被拒绝",
                {logger::String("remote_addr", request.remote_address),
                 logger::String("path", request.path), logger::String("reason", access.reason)});
    }
    HttpResponse response = ErrorResponse(access.status, access.reason);
    // HTTP requires a 401 to carry a challenge.
    if (access.status == 401) response.headers.emplace_back("WWW-Authenticate", "Bearer");
    return response;
  }
  return match->serve(request);
}

}  // namespace tarven::admin
