// One dependency's readiness check, run on a thread of its own so that its caller can stop
// waiting at its deadline even when the check itself takes longer (a statement to a hung
// PostgreSQL ends only after the data layer's cancel grace).
//
// At most one check runs at a time: a caller that comes while one is running waits for that one
// instead of starting another, so probes sent to a hung server do not pile up threads. A check
// still running when its caller gave up goes on alone; destroying the probe cancels its context
// and joins its thread. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace tarven::admin {

struct ProbeOutcome {
  Status status;
  double seconds = 0;  // how long the check ran, or how long the caller waited for it
};

class Probe {
 public:
  using Check = std::function<Status(const Context&)>;  // must honour the context

  explicit Probe(Check check) : check_(std::move(check)) {}
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // A check under way: the running one, or one started now with `timeout`.
  class Pending {
   public:
    // Its outcome, or a failure "no answer within <timeout>" when `deadline` comes first.
    ProbeOutcome WaitUntil(Context::Clock::time_point deadline,
                           std::chrono::nanoseconds timeout) const;

   private:
    friend class Probe;
    struct State;
    explicit Pending(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Pending Start(std::chrono::nanoseconds timeout);

 private:
  const Check check_;
  const std::pair<Context, Context::Canceler> base_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::shared_ptr<Pending::State> running_;  // guarded by mu_; the latest check
  std::thread thread_;                       // guarded by mu_; the latest check's thread
};

}  // namespace tarven::admin
