/*
 * Shares ownership of each running attempt, keyed by its address, from Add to Remove, and turns
 * the lease answers from Redis into calls on the attempts. RenewAll and AbortAll work on a
 * Snapshot, so mu_ is not held during a Redis call or a call into an attempt, and an attempt
 * removed meanwhile stays alive through the copy.
 */
#include "taskq/active_attempts.h"

namespace taskq {

void ActiveAttempts::Add(std::shared_ptr<Attempt> attempt) {
  bool abort_now = false;
  {
    std::lock_guard lock(mu_);
    // Reading the flag and inserting under one lock leaves no gap: an attempt added before
    // AbortAll sets the flag is in its snapshot, and a later one sees the flag here. An attempt
    // may meet both and be aborted twice.
    abort_now = aborting_;
    attempts_.emplace(attempt.get(), attempt);
  }
  if (abort_now) attempt->Abort();
}

void ActiveAttempts::Remove(const Attempt* attempt) {
  std::lock_guard lock(mu_);
  attempts_.erase(attempt);
}

std::vector<std::shared_ptr<Attempt>> ActiveAttempts::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Attempt>> out;
  for (const auto& [_, a] : attempts_)
    out.push_back(a);
  return out;
}

void ActiveAttempts::RenewAll(const tarven::Context& ctx) {
  std::map<const QueueKeys*, std::vector<std::shared_ptr<Attempt>>> by_queue;
  for (auto& a : Snapshot())
    by_queue[&a->keys()].push_back(std::move(a));
  for (const auto& [keys, attempts] : by_queue) {
    std::vector<std::pair<std::string, std::string>> id_tokens;
    for (const auto& a : attempts)
      id_tokens.emplace_back(a->task().id, a->token());
    // Taken before the call, so a slow reply shortens the lease as seen locally instead of
    // stretching it.
    const auto valid_until = Attempt::Steady::now() + lease_;
    auto statuses = broker_.Renew(ctx, *keys, lease_, id_tokens);
    if (!statuses) {
      diag_.Limited(LogLevel::kWarn, "renew", statuses.error().message());
      continue;
    }
    for (size_t i = 0; i < attempts.size(); ++i) {
      switch ((*statuses)[i]) {
        case LeaseStatus::kLost:
          if (attempts[i]->LoseLease()) {
            diag_.Log(LogLevel::kWarn, "task \"" + attempts[i]->task().id + "\" of queue \"" +
                                           keys->queue +
                                           "\" lost its lease; its handler is cancelled");
          }
          break;
        case LeaseStatus::kCancelRequested:
          attempts[i]->ExtendLease(valid_until);
          attempts[i]->RequestCancel();
          break;
        case LeaseStatus::kHeld:
          attempts[i]->ExtendLease(valid_until);
          break;
      }
    }
  }
}

void ActiveAttempts::AbortAll() {
  {
    std::lock_guard lock(mu_);
    aborting_ = true;
  }
  for (auto& a : Snapshot())
    a->Abort();
}

}  // namespace taskq
