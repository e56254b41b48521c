// One running attempt of a task, shared by the slot that runs it, its handler thread and the
// registry of active attempts that renews its lease. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "taskq/keys.h"
#include "taskq/task_info.h"

namespace taskq {

class Attempt {
 public:
  using Steady = std::chrono::steady_clock;
  // Why the slot stopped waiting. A success beats everything; a failed result gives way to an
  // abort, a cancel request or a lost lease that came first.
  enum class End { kResult, kShutdown, kCanceled, kLeaseLost, kDeadline };

  Attempt(const QueueKeys& keys, TaskInfo task, std::string token, tarven::Context::Canceler cancel,
          Steady::time_point lease_valid_until)
      : keys_(keys),
        task_(std::move(task)),
        token_(std::move(token)),
        cancel_(std::move(cancel)),
        lease_valid_until_(lease_valid_until) {}

  const QueueKeys& keys() const { return keys_; }
  const TaskInfo& task() const { return task_; }
  const std::string& token() const { return token_; }

  // The handler's outcome.
  void SetResult(tarven::Status result);
  // Redis confirmed the lease until `until` (local clock).
  void ExtendLease(Steady::time_point until);
  // Redis says this token no longer holds the lease: the handler's context ends at once. False
  // (and nothing done) when the attempt had already ended, e.g. its outcome was just written.
  bool LoseLease();
  // Someone asked to cancel the task: the handler's context ends at once.
  void RequestCancel();
  // The shutdown wait is over: the handler's context ends and the task goes back to pending.
  void Abort();
  // The lease is held as far as this process knows (not lost, not run out).
  bool LeaseValid();

  // Waits for the first of: the result, an abort, a cancel request, the loss or end of the lease,
  // `deadline`. Ending for any reason but the result also ends the handler's context.
  End Wait(Steady::time_point deadline);
  // The handler's outcome; only after Wait returned kResult.
  const tarven::Status& result() const { return *result_; }

 private:
  std::optional<End> EndLocked(Steady::time_point deadline) const;

  const QueueKeys& keys_;
  const TaskInfo task_;
  const std::string token_;
  const tarven::Context::Canceler cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<tarven::Status> result_;
  bool aborted_ = false;
  bool cancel_requested_ = false;
  bool lease_lost_ = false;
  bool ended_ = false;  // Wait has returned
  Steady::time_point lease_valid_until_;
};

}  // namespace taskq
