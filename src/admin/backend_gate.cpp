/*
 * Runs a handler only while holding one of a limited number of semaphore places, and answers 503
 * when none can be had.
 */
#include "admin/backend_gate.h"

#include "admin/console_api.h"

namespace tarven::admin {

HttpHandler BackendGate::Guard(HttpHandler serve) {
  return [this, serve = std::move(serve)](const HttpRequest& request) {
    if (stalled_ ? !places_.try_acquire() : !places_.try_acquire_for(wait_)) {
      stalled_ = true;
      HttpResponse busy =
          ErrorResponse(503, "busy: the other requests are still waiting for Redis or PostgreSQL");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    // Released in a destructor, so the place comes back even when `serve` throws.
    struct Leave {
      BackendGate& gate;
      ~Leave() {
        gate.places_.release();
        gate.stalled_ = false;
      }
    } leave{*this};
    return serve(request);
  };
}

}  // namespace tarven::admin
