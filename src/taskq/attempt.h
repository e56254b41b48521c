// One running attempt of a task, shared by the slot thread that runs its handler, the registry of
// active attempts (lease renewal, deadline watch, shutdown) and the fetch loop that writes its
// outcome. The attempt ends exactly once: either its handler returns first (Complete), or it is
// ended early (deadline, lost lease, cancel request, end of the shutdown wait), which also ends
// the handler's context. Safe for concurrent use.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "taskq/keys.h"
#include "taskq/observer.h"
#include "taskq/task_info.h"

namespace taskq {

class Attempt {
 public:
  using Steady = std::chrono::steady_clock;
  // Why an attempt was ended before its handler returned.
  enum class End { kShutdown, kCanceled, kLeaseLost, kDeadline };

  Attempt(int slot, const QueueKeys& keys, TaskInfo task, std::string token,
          tarven::Context::Canceler cancel, Steady::time_point deadline,
          Steady::time_point lease_valid_until)
      : slot_(slot),
        keys_(keys),
        task_(std::move(task)),
        token_(std::move(token)),
        cancel_(std::move(cancel)),
        deadline_(deadline),
        lease_valid_until_(lease_valid_until) {}

  int slot() const { return slot_; }
  const QueueKeys& keys() const { return keys_; }
  const TaskInfo& task() const { return task_; }
  const std::string& token() const { return token_; }

  // The handler returned. False when the attempt had been ended early: its result is dropped.
  bool Complete();
  // Ends the attempt early and ends the handler's context. False (and nothing done) when the
  // handler had already returned or the attempt had already been ended.
  bool EndEarly(End why);
  // Redis confirmed the lease until `until` (local clock).
  void ExtendLease(Steady::time_point until);
  // The lease is held as far as this process knows (not lost, not run out).
  bool LeaseValid();
  // What is due first while the handler runs, and when: its deadline or the end of its lease;
  // none once the attempt is over.
  std::optional<std::pair<Steady::time_point, End>> NextDue();
  // From the attempt's creation (just before its handler is called) to Complete or EndEarly;
  // zero while it runs.
  std::chrono::nanoseconds RunTime();
  // Tells `observer`, when there is one, that the attempt ended with `outcome`.
  void ReportEnd(Observer* observer, AttemptOutcome outcome);

 private:
  const int slot_;
  const QueueKeys& keys_;
  const TaskInfo task_;
  const std::string token_;
  const tarven::Context::Canceler cancel_;
  const Steady::time_point deadline_;
  const Steady::time_point started_ = Steady::now();

  std::mutex mu_;
  bool over_ = false;  // completed or ended early
  Steady::time_point ended_;
  bool lease_lost_ = false;
  Steady::time_point lease_valid_until_;
};

}  // namespace taskq
