#include "taskq/attempt.h"

#include <algorithm>

#include "taskq/errors.h"

namespace taskq {

using tarven::Error;

bool Attempt::Complete() {
  std::lock_guard lock(mu_);
  if (over_) return false;
  over_ = true;
  ended_ = Steady::now();
  return true;
}

bool Attempt::EndEarly(End why) {
  {
    std::lock_guard lock(mu_);
    if (over_) return false;
    over_ = true;
    ended_ = Steady::now();
    if (why == End::kLeaseLost) lease_lost_ = true;
  }
  switch (why) {
    case End::kShutdown:
      cancel_.Cancel(std::nullopt);
      break;
    case End::kCanceled:
      cancel_.Cancel(Error(kTaskCanceled));
      break;
    case End::kLeaseLost:
      cancel_.Cancel(Error(kLeaseExpired));
      break;
    case End::kDeadline:
      cancel_.Cancel(Error(tarven::kContextDeadlineExceeded));
      break;
  }
  return true;
}

void Attempt::ExtendLease(Steady::time_point until) {
  std::lock_guard lock(mu_);
  lease_valid_until_ = std::max(lease_valid_until_, until);
}

bool Attempt::LeaseValid() {
  std::lock_guard lock(mu_);
  return !lease_lost_ && Steady::now() < lease_valid_until_;
}

std::optional<std::pair<Attempt::Steady::time_point, Attempt::End>> Attempt::NextDue() {
  std::lock_guard lock(mu_);
  if (over_) return std::nullopt;
  if (lease_valid_until_ <= deadline_) return std::pair{lease_valid_until_, End::kLeaseLost};
  return std::pair{deadline_, End::kDeadline};
}

std::chrono::nanoseconds Attempt::RunTime() {
  std::lock_guard lock(mu_);
  return over_ ? ended_ - started_ : std::chrono::nanoseconds::zero();
}

void Attempt::ReportEnd(Observer* observer, AttemptOutcome outcome) {
  if (observer == nullptr) return;
  observer->AttemptFinished(slot_, keys_.queue, task_.type, outcome, RunTime());
}

}  // namespace taskq
