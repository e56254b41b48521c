// A background loop on a thread of its own: calls a function at once and then every interval
// until stopped. The function receives a context that is cancelled by Stop, so Redis calls in
// flight end at once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "common/context.h"

namespace taskq {

class PeriodicLoop {
 public:
  using Tick = std::function<void(const tarven::Context&)>;

  PeriodicLoop(std::chrono::nanoseconds interval, Tick tick)
      : thread_([this, interval, tick = std::move(tick)] {
          const tarven::Context& ctx = cancel_.first;
          while (!ctx.Done()) {
            tick(ctx);
            (void)ctx.SleepFor(interval);
          }
        }) {}
  ~PeriodicLoop() { Stop(); }
  PeriodicLoop(const PeriodicLoop&) = delete;
  PeriodicLoop& operator=(const PeriodicLoop&) = delete;

  // Ends the loop (a call in flight ends at once) without waiting for its thread.
  void RequestStop() { cancel_.second(); }
  // Ends the loop and waits for its thread.
  void Stop() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<tarven::Context, tarven::Context::Canceler> cancel_ =
      tarven::Context::Background().WithCancel();
  std::jthread thread_;  // last: starts after cancel_ exists
};

}  // namespace taskq
