#include "taskq/fetch_loop.h"

#include <algorithm>
#include <cstdio>

namespace taskq {

using namespace std::chrono_literals;

namespace {

std::string Describe(const std::string& id, const QueueKeys& keys) {
  return "task \"" + id + "\" of queue \"" + keys.queue + "\"";
}

AttemptOutcome Written(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return AttemptOutcome::kSucceeded;
    case Outcome::kRetry:
      return AttemptOutcome::kRetried;
    case Outcome::kArchive:
      return AttemptOutcome::kArchived;
    case Outcome::kRequeue:
      return AttemptOutcome::kRequeued;
  }
  return AttemptOutcome::kUnrecorded;
}

// The end of a task taken that never reached a handler; given up at `give_up_at`.
PendingEnd Unstarted(const QueueKeys& keys, const std::string& id, std::string token,
                     Outcome outcome, std::string error, Attempt::Steady::time_point give_up_at) {
  return PendingEnd{&keys, Ending{id, std::move(token), Finish{outcome, std::move(error), {}, {}}},
                    nullptr, give_up_at};
}

}  // namespace

FetchLoop::FetchLoop(const ServerConfig& config, const std::vector<QueueWeight>& queues,
                     const std::map<std::string, QueueKeys>& keys, Broker& broker,
                     ActiveAttempts& attempts, Notifications& notifications, Diagnostics& diag)
    : config_(config),
      queues_(queues),
      keys_(keys),
      broker_(broker),
      attempts_(attempts),
      notifications_(notifications),
      diag_(diag),
      rng_(config.seed != 0 ? config.seed : std::random_device{}()),
      mailboxes_(static_cast<size_t>(config.concurrency)) {
  for (int i = 0; i < config.concurrency; ++i)
    slot_cvs_.push_back(std::make_unique<std::condition_variable>());
  for (const auto& [_, k] : keys_)
    empty_until_[&k] = Steady::time_point::min();
}

std::optional<Assignment> FetchLoop::Next(int slot, std::optional<PendingEnd> finished) {
  std::unique_lock lock(mu_);
  if (finished) ends_.push_back(std::move(*finished));
  if (!fetching_) {
    WakeLoop();
    return std::nullopt;
  }
  free_slots_.push_back(slot);
  if (loop_waiting_) {  // woken without the lock held, so that it need not wait for it
    lock.unlock();
    loop_cv_.notify_one();
    lock.lock();
  }
  auto& box = mailboxes_[static_cast<size_t>(slot)];
  slot_cvs_[static_cast<size_t>(slot)]->wait(lock, [&] { return box || !fetching_; });
  if (!box) {
    std::erase(free_slots_, slot);
    return std::nullopt;
  }
  Assignment a = std::move(*box);
  box.reset();
  if (!fetching_) {  // handed over as fetching stopped: it goes back, no handler starts
    ends_.push_back(Unstarted(*a.keys, a.task.id, std::move(a.token), Outcome::kRequeue, "",
                              a.fetched + config_.lease_duration));
    WakeLoop();
    return std::nullopt;
  }
  return a;
}

void FetchLoop::Submit(PendingEnd end) {
  std::lock_guard lock(mu_);
  ends_.push_back(std::move(end));
  WakeLoop();
}

void FetchLoop::StopFetching() {
  std::lock_guard lock(mu_);
  fetching_ = false;
  for (auto& cv : slot_cvs_)
    cv->notify_all();
  WakeLoop();
}

void FetchLoop::Close(Steady::time_point deadline) {
  std::unique_lock lock(mu_);
  closing_ = true;
  close_deadline_ = deadline;
  fetching_ = false;
  for (auto& cv : slot_cvs_)
    cv->notify_all();
  WakeLoop();
  if (done_cv_.wait_until(lock, deadline, [&] { return done_; })) return;
  abort_.second();  // ends a call still in flight
  WakeLoop();       // and a wait between two tries
  done_cv_.wait(lock, [&] { return done_; });
}

bool FetchLoop::WaitForIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait(lock, stop, [&] { return idle_; });
}

void FetchLoop::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  WakeLoop();
}

void FetchLoop::WakeLoop() {
  if (loop_waiting_) loop_cv_.notify_one();
  if (notification_wait_ && (woken_ || !fetching_ || closing_)) notification_wait_->Cancel({});
}

void FetchLoop::WaitForNotification(std::unique_lock<std::mutex>& lock,
                                    std::chrono::nanoseconds fallback) {
  auto [ctx, cancel] = abort_.first.WithCancel();
  notification_wait_ = cancel;
  lock.unlock();
  auto got = notifications_.Wait(ctx);
  lock.lock();
  notification_wait_.reset();
  if (got) {
    woken_ = woken_ || *got;
    return;
  }
  if (woken_ || !fetching_ || closing_) return;  // cancelled on purpose
  diag_.Limited(LogLevel::kWarn, "wake", got.error().message());
  LoopWait(lock, fallback, [&] { return woken_ || closing_ || !fetching_; });
}

template <class Pred>
void FetchLoop::LoopWait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                         Pred ready) {
  loop_waiting_ = true;
  if (timeout == std::chrono::nanoseconds::max()) {
    loop_cv_.wait(lock, ready);
  } else {
    loop_cv_.wait_for(lock, timeout, ready);
  }
  loop_waiting_ = false;
}

void FetchLoop::Run() {
  auto backoff = 50ms;
  std::unique_lock lock(mu_);
  while (AwaitWork(lock)) {
    Round round = PlanRound();
    const bool closing = closing_;
    const auto deadline = close_deadline_;
    lock.unlock();
    const tarven::Context ctx = closing ? abort_.first.WithDeadline(deadline) : abort_.first;
    auto results = broker_.Exchange(ctx, round.requests, config_.lease_duration);
    if (results) Settle(round, *results);
    lock.lock();
    if (results) {
      Apply(round, *results);
      backoff = 50ms;
      // Woken after the lock is released, so that they need not wait for it.
      std::vector<int> assigned;
      assigned.swap(assigned_);
      lock.unlock();
      for (int slot : assigned)
        slot_cvs_[static_cast<size_t>(slot)]->notify_one();
      lock.lock();
      continue;
    }
    Retry(round, results.error());
    lock.unlock();
    ReportGivenUp();
    lock.lock();
    // While closing, no longer than to the close deadline (AwaitWork then gives up the rest).
    const auto wait = closing_ ? std::min<std::chrono::nanoseconds>(
                                     backoff, std::max(close_deadline_ - Steady::now(), {}))
                               : std::chrono::nanoseconds(backoff);
    LoopWait(lock, wait, [&] { return closing_ != closing || abort_.first.Done(); });
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
  }
  lock.unlock();
  ReportGivenUp();
  lock.lock();
  done_ = true;
  done_cv_.notify_all();
}

bool FetchLoop::AwaitWork(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const auto now = Steady::now();
    if (closing_ && (ends_.empty() || now >= close_deadline_)) {
      for (const PendingEnd& e : ends_)
        Abandon(e);
      ends_.clear();
      return false;
    }
    if (!ends_.empty()) return true;
    if (!fetching_ || free_slots_.empty()) {
      LoopWait(lock, std::chrono::nanoseconds::max(),
               [&] { return closing_ || !ends_.empty() || (fetching_ && !free_slots_.empty()); });
      continue;
    }
    if (woken_) {
      woken_ = false;
      ClearEmptyMarks();
    }
    if (HasQueueToTry(now)) return true;
    // Every queue is empty: idle until the poll interval (randomised) passes or work is announced.
    const auto interval = config_.poll_interval.count();
    const auto wait = std::chrono::nanoseconds(
        interval / 2 + std::uniform_int_distribution<int64_t>(0, interval - 1)(rng_));
    if (free_slots_.size() == mailboxes_.size()) {
      WaitForNotification(lock, wait);
    } else {
      idle_ = true;
      idle_cv_.notify_all();  // the waker
      LoopWait(lock, wait, [&] { return woken_ || closing_ || !ends_.empty() || !fetching_; });
      idle_ = false;
    }
    woken_ = false;
    ClearEmptyMarks();
  }
}

bool FetchLoop::HasQueueToTry(Steady::time_point now) const {
  return std::any_of(empty_until_.begin(), empty_until_.end(),
                     [&](const auto& e) { return e.second <= now; });
}

void FetchLoop::ClearEmptyMarks() {
  for (auto& [_, until] : empty_until_)
    until = Steady::time_point::min();
}

FetchLoop::Round FetchLoop::PlanRound() {
  Round round;
  round.ends.swap(ends_);
  std::map<const QueueKeys*, ExchangeRequest> by_queue;
  const auto now = Steady::now();
  const size_t wanted = fetching_ ? free_slots_.size() : 0;
  for (size_t i = 0; i < wanted; ++i) {
    for (const QueueWeight* q : DrawQueueOrder(queues_, rng_)) {
      const QueueKeys* k = &keys_.at(q->name);
      if (empty_until_[k] <= now) {
        by_queue[k].tokens.push_back(NewToken());
        break;
      }
    }
  }
  for (const PendingEnd& e : round.ends)
    by_queue[e.keys].endings.push_back(e.ending);
  for (auto& [k, request] : by_queue) {
    request.keys = k;
    round.requests.push_back(std::move(request));
  }
  return round;
}

void FetchLoop::Settle(const Round& round, const std::vector<ExchangeResult>& results) {
  std::map<const QueueKeys*, size_t> request_of, next_ending;
  for (size_t i = 0; i < round.requests.size(); ++i)
    request_of[round.requests[i].keys] = i;
  for (const PendingEnd& e : round.ends) {
    const bool written = results[request_of[e.keys]].ended[next_ending[e.keys]++];
    if (!written) {
      diag_.Log(LogLevel::kWarn, "the outcome of " + Describe(e.ending.id, *e.keys) +
                                     " was dropped: its lease is held by another attempt");
    }
    if (!e.attempt) continue;
    attempts_.Remove(e.attempt.get());
    e.attempt->ReportEnd(config_.observer,
                         written ? Written(e.ending.finish.outcome) : AttemptOutcome::kUnrecorded);
  }
}

void FetchLoop::Apply(const Round& round, std::vector<ExchangeResult>& results) {
  const auto now = Steady::now();
  const auto now_sys = std::chrono::system_clock::now();
  for (size_t i = 0; i < round.requests.size(); ++i) {
    const ExchangeRequest& request = round.requests[i];
    if (results[i].taken.size() < request.tokens.size()) {
      empty_until_[request.keys] = now + config_.empty_queue_recheck;
    }
    for (Dequeued& d : results[i].taken)
      Assign(std::move(d), now, now_sys);
  }
}

void FetchLoop::Assign(Dequeued d, Steady::time_point fetched, SysTime fetched_at) {
  const QueueKeys& keys = *d.keys;
  if (!d.fields) {
    diag_.Log(LogLevel::kWarn, Describe(d.id, keys) + " is stored as a " + d.wrong_type +
                                   ", not a hash; it was archived as it is");
    return;
  }
  auto task = DecodeTask(keys.queue, d.id, *d.fields);
  const auto give_up_at = fetched + config_.lease_duration;
  if (!task) {
    diag_.Log(LogLevel::kWarn, Describe(d.id, keys) + " is archived: " + task.error().message());
    ends_.push_back(Unstarted(keys, d.id, std::move(d.token), Outcome::kArchive,
                              task.error().message(), give_up_at));
    return;
  }
  // Fetching stopped (or every slot filled) while the task was being taken: put it back, so that
  // no handler starts once the graceful stop has begun.
  if (!fetching_ || free_slots_.empty()) {
    ends_.push_back(Unstarted(keys, d.id, std::move(d.token), Outcome::kRequeue, "", give_up_at));
    return;
  }
  const int slot = free_slots_.front();
  free_slots_.pop_front();
  mailboxes_[static_cast<size_t>(slot)] =
      Assignment{&keys, std::move(*task), std::move(d.token), fetched, fetched_at};
  assigned_.push_back(slot);
}

void FetchLoop::Retry(Round& round, const tarven::Error& error) {
  diag_.Limited(LogLevel::kWarn, "fetch", error.message());
  const auto now = Steady::now();
  for (PendingEnd& e : round.ends) {
    if (!GiveUp(e, now)) {
      ends_.push_back(std::move(e));
      continue;
    }
    Abandon(e);
  }
}

void FetchLoop::Abandon(const PendingEnd& e) {
  diag_.Log(LogLevel::kWarn, "gave up recording the outcome of " + Describe(e.ending.id, *e.keys) +
                                 "; recovery will take it up once its lease has run out");
  if (!e.attempt) return;
  attempts_.Remove(e.attempt.get());
  if (config_.observer != nullptr) given_up_.push_back(e.attempt);
}

void FetchLoop::ReportGivenUp() {
  for (const auto& attempt : given_up_)
    attempt->ReportEnd(config_.observer, AttemptOutcome::kUnrecorded);
  given_up_.clear();
}

bool FetchLoop::GiveUp(const PendingEnd& end, Steady::time_point now) const {
  if (closing_ && now >= close_deadline_) return true;
  return end.attempt ? !end.attempt->LeaseValid() : now >= end.give_up_at;
}

std::string FetchLoop::NewToken() {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng_()),
                static_cast<unsigned long long>(rng_()));
  return buf;
}

}  // namespace taskq
