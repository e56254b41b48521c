/*
 * Lets one thread wait for the end of an attempt while others report what happens to it. The
 * reporting methods change the state under mu_, release it, and then cancel the handler's context
 * where needed and wake Wait, which asks EndLocked again. ExtendLease wakes nobody, because a
 * longer lease cannot end the wait.
 */
#include "taskq/attempt.h"

#include <algorithm>

#include "taskq/errors.h"

namespace taskq {

using tarven::Error;

void Attempt::SetResult(tarven::Status result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  cv_.notify_all();
}

void Attempt::ExtendLease(Steady::time_point until) {
  std::lock_guard lock(mu_);
  lease_valid_until_ = std::max(lease_valid_until_, until);
}

bool Attempt::LoseLease() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    lease_lost_ = true;
  }
  cancel_.Cancel(Error(kLeaseExpired));
  cv_.notify_all();
  return true;
}

void Attempt::RequestCancel() {
  {
    std::lock_guard lock(mu_);
    cancel_requested_ = true;
  }
  cancel_.Cancel(Error(kTaskCanceled));
  cv_.notify_all();
}

void Attempt::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  cancel_.Cancel(std::nullopt);
  cv_.notify_all();
}

bool Attempt::LeaseValid() {
  std::lock_guard lock(mu_);
  return !lease_lost_ && Steady::now() < lease_valid_until_;
}

std::optional<Attempt::End> Attempt::EndLocked(Steady::time_point deadline) const {
  // A handler that fails because its context was ended for a reason ends the attempt for that
  // reason: a shutdown must not count as a retry, a cancel request must not be retried.
  if (result_ && (result_->ok() || !(aborted_ || cancel_requested_ || lease_lost_))) {
    return End::kResult;
  }
  if (aborted_) return End::kShutdown;
  if (cancel_requested_) return End::kCanceled;
  const auto now = Steady::now();
  if (lease_lost_ || now >= lease_valid_until_) return End::kLeaseLost;
  if (now >= deadline) return End::kDeadline;
  return std::nullopt;
}

Attempt::End Attempt::Wait(Steady::time_point deadline) {
  std::unique_lock lock(mu_);
  std::optional<End> end;
  while (!(end = EndLocked(deadline))) {
    // A renewal may have moved lease_valid_until_ during the sleep. Waking at the old time then
    // finds no end and waits again with the new one.
    cv_.wait_until(lock, std::min(deadline, lease_valid_until_));
  }
  // Set under the same lock as the decision, so a later LoseLease returns false and does not
  // report a loss.
  ended_ = true;
  lock.unlock();
  if (*end == End::kLeaseLost) cancel_.Cancel(Error(kLeaseExpired));
  if (*end == End::kDeadline) cancel_.Cancel(Error(tarven::kContextDeadlineExceeded));
  return *end;
}

}  // namespace taskq
