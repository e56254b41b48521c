// The attempts running in this server: renews their leases, passes cancel requests and lease
// losses on to them, and aborts them all at the end of the shutdown wait. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "taskq/attempt.h"
#include "taskq/broker.h"
#include "taskq/diagnostics.h"

namespace taskq {

class ActiveAttempts {
 public:
  ActiveAttempts(Broker& broker, Diagnostics& diag, std::chrono::nanoseconds lease)
      : broker_(broker), diag_(diag), lease_(lease) {}

  void Add(std::shared_ptr<Attempt> attempt);
  void Remove(const Attempt* attempt);
  // One renewal round: one script call per queue with running attempts.
  void RenewAll(const tarven::Context& ctx);
  // Aborts every attempt now running and every one added from now on.
  void AbortAll();

 private:
  std::vector<std::shared_ptr<Attempt>> Snapshot();

  Broker& broker_;
  Diagnostics& diag_;
  const std::chrono::nanoseconds lease_;
  std::mutex mu_;
  std::map<const Attempt*, std::shared_ptr<Attempt>> attempts_;
  bool aborting_ = false;
};

}  // namespace taskq
