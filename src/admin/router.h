// Dispatches requests to their handlers by exact path and method, after the access check of the
// route (admin/access.h). Unknown paths answer 404, a known path with another method 405 (so an
// action is never reachable by GET), a refused request 401/403/415 with {"error": reason}.
// Refused actions are logged with the peer's address. Routes are added before serving starts;
// serving is then safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admin/access.h"
#include "admin/http_server.h"
#include "logger/logger.h"

namespace tarven::admin {

struct Route {
  std::string method;
  std::string path;
  Need need = Need::kRead;
  HttpHandler serve;
};

class Router {
 public:
  Router(AccessPolicy policy, logger::Logger log)
      : policy_(std::move(policy)), log_(std::move(log)) {}

  void Add(Route route) { routes_.push_back(std::move(route)); }
  HttpResponse Serve(const HttpRequest& request) const;

 private:
  const AccessPolicy policy_;
  const logger::Logger log_;
  std::vector<Route> routes_;
};

}  // namespace tarven::admin
