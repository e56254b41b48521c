// Keeps a request thread free for the probes. Requests that wait on Redis or PostgreSQL (the
// console's API, /metrics) pass through the gate, and at most all threads but one run inside it
// at once. A request that finds the gate full waits a moment (`wait`) for a place, which a burst
// of quick requests (the console loads several things at once) frees in time; when the places are
// held by requests waiting on a hung server, it is answered 503 instead. Once a wait has run out,
// further requests are answered 503 at once until a place is freed again: otherwise each of them
// would spend its whole wait on the free thread, and a probe queued behind k of them would be
// k × `wait` late. So /healthz and /readyz are served at most `wait` late, whatever the servers
// do. Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <semaphore>

#include "admin/http_server.h"

namespace tarven::admin {

class BackendGate {
 public:
  // `threads`: the endpoint's request threads (with one thread, that one may wait on a backend).
  BackendGate(int threads, std::chrono::milliseconds wait)
      : places_(threads > 1 ? threads - 1 : 1), wait_(wait) {}

  // `serve` behind the gate. The gate must outlive the handler.
  HttpHandler Guard(HttpHandler serve);

 private:
  std::counting_semaphore<> places_;
  const std::chrono::milliseconds wait_;
  // A wait ran out and no place was freed since.
  std::atomic<bool> stalled_{false};
};

}  // namespace tarven::admin
