#include "admin/backend_gate.h"

#include "admin/console_api.h"

namespace tarven::admin {

HttpHandler BackendGate::Guard(HttpHandler serve) {
  return [this, serve = std::move(serve)](const HttpRequest& request) {
    if (!places_.try_acquire_for(wait_)) {
      HttpResponse busy =
          ErrorResponse(503, "busy: the other requests are still waiting for Redis or PostgreSQL");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    struct Leave {
      std::counting_semaphore<>& places;
      ~Leave() { places.release(); }
    } leave{places_};
    return serve(request);
  };
}

}  // namespace tarven::admin
