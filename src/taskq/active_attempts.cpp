#include "taskq/active_attempts.h"

namespace taskq {

using Steady = Attempt::Steady;

void ActiveAttempts::Add(std::shared_ptr<Attempt> attempt) {
  const auto due = attempt->NextDue().value().first;  // a new attempt is not over
  bool abort_now = false;
  {
    std::lock_guard lock(mu_);
    abort_now = aborting_;
    attempts_.emplace(attempt.get(), attempt);
    if (due < watching_until_) {
      watching_until_ = due;
      due_changed_.notify_all();
    }
  }
  if (abort_now) end_(attempt, Attempt::End::kShutdown);
}

void ActiveAttempts::Remove(const Attempt* attempt) {
  std::lock_guard lock(mu_);
  attempts_.erase(attempt);
}

std::vector<std::shared_ptr<Attempt>> ActiveAttempts::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Attempt>> out;
  out.reserve(attempts_.size());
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
    const auto valid_until = Steady::now() + lease_;
    auto statuses = broker_.Renew(ctx, *keys, lease_, id_tokens);
    if (!statuses) {
      if (!ctx.Done()) diag_.Limited(LogLevel::kWarn, "renew", statuses.error().message());
      continue;
    }
    for (size_t i = 0; i < attempts.size(); ++i) {
      switch ((*statuses)[i]) {
        case LeaseStatus::kLost:
          end_(attempts[i], Attempt::End::kLeaseLost);
          break;
        case LeaseStatus::kCancelRequested:
          attempts[i]->ExtendLease(valid_until);
          end_(attempts[i], Attempt::End::kCanceled);
          break;
        case LeaseStatus::kHeld:
          attempts[i]->ExtendLease(valid_until);
          break;
      }
    }
  }
}

void ActiveAttempts::WatchDeadlines(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::pair<std::shared_ptr<Attempt>, Attempt::End>> due;
    {
      std::unique_lock lock(mu_);
      const auto now = Steady::now();
      // Looking again at least once a second means that a new attempt, whose deadline and lease
      // are usually further away, need not wake this thread.
      watching_until_ = now + std::chrono::seconds(1);
      for (const auto& [_, a] : attempts_) {
        const auto next = a->NextDue();
        if (!next) continue;
        const auto [when, why] = *next;
        if (when <= now) {
          due.emplace_back(a, why);
        } else {
          watching_until_ = std::min(watching_until_, when);
        }
      }
      if (due.empty()) {
        const auto until = watching_until_;
        due_changed_.wait_until(lock, stop, until, [&] { return watching_until_ < until; });
        continue;
      }
    }
    // An attempt whose handler already returned keeps its result: EndEarly refuses it.
    for (const auto& [a, why] : due)
      end_(a, why);
  }
}

void ActiveAttempts::AbortAll() {
  {
    std::lock_guard lock(mu_);
    aborting_ = true;
  }
  for (auto& a : Snapshot())
    end_(a, Attempt::End::kShutdown);
}

}  // namespace taskq
