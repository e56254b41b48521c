// The attempts of this server whose outcome is not yet written: renews their leases, and ends an
// attempt early (through the end function it is given) when its deadline passes, its lease runs
// out or is reported lost, a cancel request arrives, or the shutdown wait is over. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/context.h"
#include "taskq/attempt.h"
#include "taskq/broker.h"
#include "taskq/diagnostics.h"

namespace taskq {

class ActiveAttempts {
 public:
  // Called (outside any lock of this object) to end an attempt early.
  using EndFn = std::function<void(const std::shared_ptr<Attempt>&, Attempt::End)>;

  ActiveAttempts(Broker& broker, Diagnostics& diag, std::chrono::nanoseconds lease, EndFn end)
      : broker_(broker), diag_(diag), lease_(lease), end_(std::move(end)) {}

  void Add(std::shared_ptr<Attempt> attempt);
  void Remove(const Attempt* attempt);
  // One renewal round: one script call per queue with running attempts.
  void RenewAll(const tarven::Context& ctx);
  // Ends attempts whose deadline or lease is over, as they fall due, until `stop`.
  void WatchDeadlines(std::stop_token stop);
  // Ends every attempt now running and every one added from now on (the shutdown wait is over).
  void AbortAll();

 private:
  std::vector<std::shared_ptr<Attempt>> Snapshot();

  Broker& broker_;
  Diagnostics& diag_;
  const std::chrono::nanoseconds lease_;
  const EndFn end_;
  std::mutex mu_;
  std::condition_variable_any due_changed_;
  Attempt::Steady::time_point watching_until_;  // when the watch looks next
  std::map<const Attempt*, std::shared_ptr<Attempt>> attempts_;
  bool aborting_ = false;
};

}  // namespace taskq
