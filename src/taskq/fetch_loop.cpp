#include "taskq/fetch_loop.h"

#include <algorithm>
#include <cstdio>
#include <future>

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

std::map<const QueueKeys*, const ExchangeResult*> ResultsByQueue(
    const std::vector<ExchangeRequest>& requests, const std::vector<ExchangeResult>& results) {
  std::map<const QueueKeys*, const ExchangeResult*> out;
  for (size_t i = 0; i < requests.size(); ++i)
    out[requests[i].keys] = &results[i];
  return out;
}

// The end of a task taken that never reached a handler; given up at `give_up_at`.
PendingEnd Unstarted(const QueueKeys& keys, const std::string& id, std::string token,
                     Outcome outcome, std::string error, Attempt::Steady::time_point give_up_at) {
  return PendingEnd{&keys, Ending{id, std::move(token), Finish{outcome, std::move(error), {}, {}}},
                    nullptr, give_up_at};
}

}  // namespace

bool FetchLoop::GroupWaits::Done(size_t group, bool by_token) {
  std::lock_guard lock(mu_);
  waiting_[group] = false;
  const bool first_token = by_token && !woken_;
  woken_ = woken_ || by_token;
  return first_token;
}

std::vector<size_t> FetchLoop::GroupWaits::Waiting() {
  std::lock_guard lock(mu_);
  std::vector<size_t> out;
  for (size_t g = 0; g < waiting_.size(); ++g) {
    if (waiting_[g]) out.push_back(g);
  }
  return out;
}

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
      hold_(std::min<std::chrono::nanoseconds>(config.lease_duration / 4, kMaxHold)),
      rng_(config.seed != 0 ? config.seed : std::random_device{}()),
      mailboxes_(static_cast<size_t>(config.concurrency)) {
  for (int i = 0; i < config.concurrency; ++i)
    slot_cvs_.push_back(std::make_unique<std::condition_variable>());
  for (const auto& [_, k] : keys_)
    empty_until_[&k] = Steady::time_point::min();
}

std::optional<Assignment> FetchLoop::Next(int slot, std::optional<PendingEnd> finished) {
  std::unique_lock lock(mu_);
  if (finished) Queue(std::move(*finished));
  if (!fetching_) {
    WakeLoop();
    return std::nullopt;
  }
  if (auto a = TakeReady()) return a;
  free_slots_.push_back(slot);
  if (waiting_ > 0) {  // woken without the lock held, so that they need not wait for it
    lock.unlock();
    loop_cv_.notify_all();
    lock.lock();
  }
  auto& box = mailboxes_[static_cast<size_t>(slot)];
  for (;;) {
    slot_cvs_[static_cast<size_t>(slot)]->wait(
        lock, [&] { return box || !fetching_ || idle_slot_ == slot; });
    if (idle_slot_ != slot) break;
    idle_slot_ = -1;
    // Given a task meanwhile, stopped, or the loop has work again (outcomes must not wait behind
    // the idle wait): the idle round is not sent.
    if (box || !fetching_ || !IdleRoundDue()) {
      idle_round_ = interrupted_ = false;
      WakeLoop();
      if (box || !fetching_) break;
      continue;
    }
    // First in line for the round's first task, which it then runs without a thread switch.
    std::erase(free_slots_, slot);
    free_slots_.push_front(slot);
    idle_sender_ = slot;
    RunRound(lock, true);
    idle_sender_ = -1;
    if (box || !fetching_) continue;
    if (auto a = TakeReady()) {  // taken for it by another round meanwhile
      std::erase(free_slots_, slot);
      return a;
    }
  }
  if (!box) {
    std::erase(free_slots_, slot);
    return std::nullopt;
  }
  Assignment a = std::move(*box);
  box.reset();
  if (!fetching_) {  // handed over as fetching stopped: it goes back, no handler starts
    Queue(Unstarted(*a.keys, a.task.id, std::move(a.token), Outcome::kRequeue, "",
                    a.lease_from + config_.lease_duration));
    WakeLoop();
    return std::nullopt;
  }
  return a;
}

void FetchLoop::Submit(PendingEnd end) {
  std::lock_guard lock(mu_);
  Queue(std::move(end));
  WakeLoop();
}

void FetchLoop::Queue(PendingEnd end) {
  if (end.attempt) LearnRunTime(*end.attempt);
  ends_.push_back(std::move(end));
}

void FetchLoop::LearnRunTime(Attempt& attempt) {
  const std::chrono::nanoseconds run = attempt.RunTime();
  run_time_ = run_time_ ? *run_time_ + (run - *run_time_) / 8 : run;
  ahead_paused_ = false;
}

std::optional<Assignment> FetchLoop::TakeReady() {
  ReturnHeld(false);
  if (ready_.empty()) return std::nullopt;
  Assignment a = std::move(ready_.front());
  ready_.pop_front();
  a.fetched = Steady::now();
  a.fetched_at = std::chrono::system_clock::now();
  WakeLoop();  // the line is refilled, and the slot's outcome written, by a round
  return a;
}

void FetchLoop::ReturnHeld(bool all) {
  const auto now = Steady::now();
  const size_t held = ready_.size();
  while (!ready_.empty() && (all || ready_.front().fetched + hold_ <= now)) {
    Assignment& a = ready_.front();
    Queue(Unstarted(*a.keys, a.task.id, std::move(a.token), Outcome::kRequeue, "",
                    a.lease_from + config_.lease_duration));
    ready_.pop_front();
  }
  if (ready_.size() == held) return;
  ahead_paused_ = ahead_paused_ || !all;
  WakeLoop();  // their outcomes are to be written
}

std::optional<FetchLoop::Steady::time_point> FetchLoop::HoldEnd() const {
  if (ready_.empty()) return std::nullopt;
  return ready_.front().fetched + hold_;
}

void FetchLoop::StopFetching() {
  std::lock_guard lock(mu_);
  fetching_ = false;
  ReturnHeld(true);
  for (auto& cv : slot_cvs_)
    cv->notify_all();
  WakeLoop();
}

void FetchLoop::AbortIdleWait(Steady::time_point deadline) {
  std::unique_lock lock(mu_);
  while (idle_round_ && Steady::now() < deadline)
    LoopWait(lock, deadline, [&] { return !idle_round_; });
  if (idle_round_) abort_idle_.second();
}

void FetchLoop::Close(Steady::time_point deadline) {
  std::unique_lock lock(mu_);
  closing_ = true;
  close_deadline_ = deadline;
  fetching_ = false;
  ReturnHeld(true);
  retry_at_ = Steady::time_point::min();  // one more try at once, within the deadline
  for (auto& cv : slot_cvs_)
    cv->notify_all();
  WakeLoop();
  if (done_cv_.wait_until(lock, deadline, [&] { return running_ == 0; })) return;
  abort_.second();  // ends the calls still in flight
  WakeLoop();       // and the waits between two tries
  done_cv_.wait(lock, [&] { return running_ == 0; });
}

void FetchLoop::WakeLoop() {
  if (waiting_ > 0) loop_cv_.notify_all();
}

template <class Pred>
void FetchLoop::LoopWait(std::unique_lock<std::mutex>& lock,
                         std::optional<Steady::time_point> until, Pred ready) {
  ++waiting_;
  // Also when the first held task's hold time ends, or a task joins the line (its hold time may
  // end before `until`): the caller looks again.
  const uint64_t seen = ready_joined_;
  const auto woken = [&] { return ready() || ready_joined_ != seen; };
  if (const auto hold_end = HoldEnd(); hold_end && (!until || *hold_end < *until)) until = hold_end;
  if (until) {
    loop_cv_.wait_until(lock, *until, woken);
  } else {
    loop_cv_.wait(lock, woken);
  }
  --waiting_;
}

void FetchLoop::Run() {
  std::unique_lock lock(mu_);
  for (Step step; (step = AwaitWork(lock)) != Step::kEnd;) {
    if (step == Step::kInterrupt) {
      Interrupt(lock);
    } else if (step == Step::kIdleRound) {
      HandIdleRound();
    } else {
      RunRound(lock, false);
    }
  }
  ReportGivenUp(lock);
  if (--running_ == 0) done_cv_.notify_all();
}

void FetchLoop::HandIdleRound() {
  idle_round_ = true;  // so that no other round is planned meanwhile
  idle_slot_ = free_slots_.front();
  slot_cvs_[static_cast<size_t>(idle_slot_)]->notify_one();
}

void FetchLoop::RunRound(std::unique_lock<std::mutex>& lock, bool idle) {
  Round round = PlanRound(idle);
  if (!round.idle) ++busy_rounds_;
  const tarven::Context& base = idle ? abort_idle_.first : abort_.first;
  const tarven::Context ctx = closing_ ? base.WithDeadline(close_deadline_) : base;
  lock.unlock();
  auto results = Send(ctx, round);
  const ResultOf result_of = results ? ResultsByQueue(round.requests, *results) : ResultOf{};
  if (results) Settle(round, result_of);
  lock.lock();
  requested_ -= round.reserved;
  if (round.idle) {
    idle_round_ = interrupted_ = false;
  } else {
    --busy_rounds_;
  }
  if (results) {
    backoff_ = 50ms;
    Apply(round, *results);
    RetryFailed(round, result_of);
    WakeAssigned(lock);
  } else {
    Retry(round, results.error());
  }
  WakeLoop();  // the loop's threads may wait for this round's end or for its tasks in the line
  // Tasks wait in the line while the only free slot's thread waits in Redis: its wait is ended.
  if (!round.idle && idle_sender_ >= 0 && !ready_.empty() && !interrupted_) {
    interrupted_ = true;
    Interrupt(lock);
  }
  ReportGivenUp(lock);
}

FetchLoop::Step FetchLoop::AwaitWork(std::unique_lock<std::mutex>& lock) {
  const auto interrupt_due = [&] {
    return idle_round_ && !interrupted_ && (!fetching_ || closing_);
  };
  for (;;) {
    const auto now = Steady::now();
    if (closing_ && now >= close_deadline_) {
      for (const PendingEnd& e : ends_)
        Abandon(e);
      ends_.clear();
      return Step::kEnd;
    }
    if (interrupt_due()) {
      interrupted_ = true;
      return Step::kInterrupt;
    }
    ReturnHeld(false);
    if (now < retry_at_) {  // after a failed round
      LoopWait(lock, closing_ ? std::min(retry_at_, close_deadline_) : retry_at_, [&] {
        return Steady::now() >= retry_at_ || interrupt_due() || abort_.first.Done();
      });
      continue;
    }
    if (busy_rounds_ > 0 && free_slots_.empty() && fetching_ && !closing_) {
      // Every slot has work and a round is in flight: the next collects more meanwhile.
      LoopWait(lock, std::nullopt, [&] {
        return closing_ || !fetching_ || busy_rounds_ == 0 || !free_slots_.empty() ||
               interrupt_due();
      });
      continue;
    }
    if (!ends_.empty()) return Step::kRound;
    if (closing_ && idle_round_) {  // a slot's idle round may still bring outcomes to write
      LoopWait(lock, close_deadline_, [&] { return !idle_round_ || !ends_.empty(); });
      continue;
    }
    if (closing_) return Step::kEnd;  // every outcome is written (or with the other thread)
    if (!fetching_ || Available() == 0) {
      LoopWait(lock, std::nullopt, [&] {
        return closing_ || !ends_.empty() || interrupt_due() || (fetching_ && Available() > 0);
      });
      continue;
    }
    if (HasQueueToTry(now)) return Step::kRound;
    if (idle_round_) {  // the other thread waits for work already
      LoopWait(lock, std::nullopt,
               [&] { return closing_ || !ends_.empty() || interrupt_due() || !idle_round_; });
      continue;
    }
    if (free_slots_.empty()) {  // only tasks ahead are wanted, and every queue came up short
      LoopWait(lock, NextRecheck(), [&] {
        return closing_ || !ends_.empty() || interrupt_due() || !free_slots_.empty();
      });
      continue;
    }
    return Step::kIdleRound;
  }
}

size_t FetchLoop::Available() const {
  const size_t open = free_slots_.size() + Ahead();
  const size_t held = ready_.size() + requested_;
  return open > held ? open - held : 0;
}

size_t FetchLoop::Ahead() const {
  const bool short_runs = run_time_ && *run_time_ < kShortRun;
  return short_runs && !ahead_paused_ && config_.prefetch > 0
             ? static_cast<size_t>(config_.prefetch)
             : 0;
}

bool FetchLoop::IdleRoundDue() const {
  return fetching_ && !closing_ && ends_.empty() && Available() > 0 &&
         !HasQueueToTry(Steady::now());
}

bool FetchLoop::HasQueueToTry(Steady::time_point now) const {
  return std::any_of(empty_until_.begin(), empty_until_.end(),
                     [&](const auto& e) { return e.second <= now; });
}

FetchLoop::Steady::time_point FetchLoop::NextRecheck() const {
  auto first = Steady::time_point::max();
  for (const auto& [_, until] : empty_until_)
    first = std::min(first, until);
  return first;
}

void FetchLoop::ClearEmptyMarks() {
  for (auto& [_, until] : empty_until_)
    until = Steady::time_point::min();
}

FetchLoop::Round FetchLoop::PlanRound(bool idle) {
  Round round;
  round.idle = idle;
  round.ends.swap(ends_);
  // An idle round asks for the free slots alone: its tasks start at once.
  const size_t wanted = !fetching_ ? 0
                        : idle     ? std::min(free_slots_.size(), Available())
                                   : Available();
  std::map<const QueueKeys*, ExchangeRequest> by_queue;
  round.reserved = AskQueues(wanted, idle, by_queue);
  requested_ += round.reserved;
  for (const PendingEnd& e : round.ends)
    by_queue[e.keys].endings.push_back(e.ending);
  for (auto& [k, request] : by_queue) {
    request.keys = k;
    round.requests.push_back(std::move(request));
  }
  if (idle) {
    idle_round_ = true;
    const auto interval = config_.poll_interval.count();
    round.wait = std::chrono::nanoseconds(
        interval / 2 + std::uniform_int_distribution<int64_t>(0, interval - 1)(rng_));
  }
  round.sent = Steady::now();
  return round;
}

size_t FetchLoop::AskQueues(size_t wanted, bool idle,
                            std::map<const QueueKeys*, ExchangeRequest>& by_queue) {
  size_t tokens = 0;
  const auto ask = [&](const QueueKeys* k) {
    by_queue[k].tokens.push_back(NewToken());
    ++tokens;
  };
  if (idle) {
    for (const QueueWeight* q : DrawQueueOrder(queues_, rng_)) {
      if (tokens == wanted) break;
      ask(&keys_.at(q->name));
    }
  }
  const auto now = Steady::now();
  for (size_t i = tokens; i < wanted; ++i) {  // the tasks left, one draw each
    for (const QueueWeight* q : DrawQueueOrder(queues_, rng_)) {
      const QueueKeys* k = &keys_.at(q->name);
      if (idle || empty_until_[k] <= now) {
        ask(k);
        break;
      }
    }
  }
  return tokens;
}

tarven::Result<std::vector<ExchangeResult>> FetchLoop::Send(const tarven::Context& ctx,
                                                            const Round& round) {
  if (!round.idle) return broker_.Exchange(ctx, round.requests, config_.lease_duration);
  const size_t groups = notifications_.groups();
  if (groups == 1) return WaitAndExchange(ctx, round, 0, round.requests, nullptr);
  std::vector<std::vector<ExchangeRequest>> shares(groups);
  std::vector<std::vector<size_t>> index(groups);
  for (size_t i = 0; i < round.requests.size(); ++i) {
    const size_t g = notifications_.GroupOf(round.requests[i].keys);
    shares[g].push_back(round.requests[i]);
    index[g].push_back(i);
  }
  GroupWaits waits(groups);
  std::vector<std::future<tarven::Result<std::vector<ExchangeResult>>>> sent;
  for (size_t g = 0; g < groups; ++g) {
    sent.push_back(std::async(
        std::launch::async, [&, g] { return WaitAndExchange(ctx, round, g, shares[g], &waits); }));
  }
  // A group that failed fails its requests alone; the round fails when every group did.
  std::vector<ExchangeResult> results(round.requests.size());
  std::optional<tarven::Error> failure;
  size_t failed = 0;
  for (size_t g = 0; g < groups; ++g) {
    auto got = sent[g].get();
    if (!got) {
      if (!failure) failure = got.error();
      ++failed;
      for (size_t i : index[g])
        results[i].failed = got.error();
      continue;
    }
    for (size_t j = 0; j < index[g].size(); ++j)
      results[index[g][j]] = std::move((*got)[j]);
  }
  if (failed == groups) return *failure;
  return results;
}

tarven::Result<std::vector<ExchangeResult>> FetchLoop::WaitAndExchange(
    const tarven::Context& ctx, const Round& round, size_t group,
    const std::vector<ExchangeRequest>& requests, GroupWaits* waits) {
  tarven::redis::Reply waited;
  auto results = broker_.ExchangeAfter(ctx, notifications_.Wait(group, round.wait), requests,
                                       config_.lease_duration, waited);
  if (results && waited.type == tarven::redis::Reply::Type::kError) {
    diag_.Limited(LogLevel::kWarn, "wake", "waiting for new tasks: " + waited.str);
    std::lock_guard lock(mu_);
    retry_at_ = round.sent + round.wait;  // the wait did not wait
  }
  // A notify token ends this group's wait: the other groups' waits end too, so the round's tasks
  // reach their slots now rather than at the others' time-outs. A wake token announces no task.
  if (waits != nullptr && waits->Done(group, notifications_.Announces(group, waited))) {
    for (size_t g : waits->Waiting()) {
      if (auto s = notifications_.Interrupt(ctx, g); !s && !ctx.Done()) {
        diag_.Limited(LogLevel::kWarn, "wake", s.error().message());
      }
    }
  }
  return results;
}

void FetchLoop::Settle(const Round& round, const ResultOf& result_of) {
  std::map<const QueueKeys*, size_t> next_ending;
  for (const PendingEnd& e : round.ends) {
    const ExchangeResult& result = *result_of.at(e.keys);
    if (result.failed) continue;  // sent again (RetryFailed)
    const bool written = result.ended[next_ending[e.keys]++];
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
  // After an idle round every queue may have work again: it is asked anew unless it came short.
  if (round.idle) ClearEmptyMarks();
  const auto now = Steady::now();
  const auto now_sys = std::chrono::system_clock::now();
  for (size_t i = 0; i < round.requests.size(); ++i) {
    const ExchangeRequest& request = round.requests[i];
    if (results[i].failed) continue;
    if (results[i].taken.size() < request.tokens.size()) {
      empty_until_[request.keys] = now + config_.empty_queue_recheck;
    }
    for (Dequeued& d : results[i].taken)
      Assign(std::move(d), round, now, now_sys);
  }
}

void FetchLoop::Assign(Dequeued d, const Round& round, Steady::time_point fetched,
                       SysTime fetched_at) {
  const QueueKeys& keys = *d.keys;
  if (!d.fields) {
    diag_.Log(LogLevel::kWarn, Describe(d.id, keys) + " is stored as a " + d.wrong_type +
                                   ", not a hash; it was archived as it is");
    return;
  }
  auto task = DecodeTask(keys.queue, d.id, *d.fields);
  const auto give_up_at = round.sent + config_.lease_duration;
  if (!task) {
    diag_.Log(LogLevel::kWarn, Describe(d.id, keys) + " is archived: " + task.error().message());
    Queue(Unstarted(keys, d.id, std::move(d.token), Outcome::kArchive, task.error().message(),
                    give_up_at));
    return;
  }
  // Fetching stopped while the task was being taken: it goes back, so that no handler starts once
  // the graceful stop has begun.
  if (!fetching_) {
    Queue(Unstarted(keys, d.id, std::move(d.token), Outcome::kRequeue, "", give_up_at));
    return;
  }
  Assignment a{&keys, std::move(*task), std::move(d.token), fetched, fetched_at, round.sent};
  // The slot whose thread sends the idle round gets the first task of that round (it is first in
  // line then), but none of another round while it waits in Redis.
  const auto slot = round.idle ? free_slots_.begin()
                               : std::find_if(free_slots_.begin(), free_slots_.end(),
                                              [&](int s) { return s != idle_sender_; });
  if (slot == free_slots_.end()) {  // taken ahead
    ready_.push_back(std::move(a));
    ++ready_joined_;
    return;
  }
  const int s = *slot;
  free_slots_.erase(slot);
  mailboxes_[static_cast<size_t>(s)] = std::move(a);
  assigned_.push_back(s);
}

void FetchLoop::WakeAssigned(std::unique_lock<std::mutex>& lock) {
  std::vector<int> assigned;
  assigned.swap(assigned_);
  lock.unlock();  // woken without the lock held, so that they need not wait for it
  for (int slot : assigned)
    slot_cvs_[static_cast<size_t>(slot)]->notify_one();
  lock.lock();
}

void FetchLoop::RetryFailed(Round& round, const ResultOf& result_of) {
  for (const auto& [_, result] : result_of) {
    if (result->failed) diag_.Limited(LogLevel::kWarn, "fetch", result->failed->message());
  }
  const auto now = Steady::now();
  for (PendingEnd& e : round.ends) {
    if (result_of.at(e.keys)->failed) Requeue(e, now);
  }
}

void FetchLoop::Requeue(PendingEnd& end, Steady::time_point now) {
  if (GiveUp(end, now)) {
    Abandon(end);
  } else {
    Queue(std::move(end));
  }
}

void FetchLoop::Retry(Round& round, const tarven::Error& error) {
  diag_.Limited(LogLevel::kWarn, "fetch", error.message());
  const auto now = Steady::now();
  for (PendingEnd& e : round.ends)
    Requeue(e, now);
  retry_at_ = now + backoff_;
  backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, 2s);
}

void FetchLoop::Interrupt(std::unique_lock<std::mutex>& lock) {
  const tarven::Context ctx = closing_ ? abort_.first.WithDeadline(close_deadline_) : abort_.first;
  lock.unlock();
  auto sent = notifications_.InterruptAll(ctx);
  if (!sent && !ctx.Done()) diag_.Limited(LogLevel::kWarn, "wake", sent.error().message());
  lock.lock();
}

void FetchLoop::Abandon(const PendingEnd& e) {
  diag_.Log(LogLevel::kWarn, "gave up recording the outcome of " + Describe(e.ending.id, *e.keys) +
                                 "; recovery will take it up once its lease has run out");
  if (!e.attempt) return;
  attempts_.Remove(e.attempt.get());
  if (config_.observer != nullptr) given_up_.push_back(e.attempt);
}

void FetchLoop::ReportGivenUp(std::unique_lock<std::mutex>& lock) {
  if (given_up_.empty()) return;
  std::vector<std::shared_ptr<Attempt>> given_up;
  given_up.swap(given_up_);
  lock.unlock();
  for (const auto& attempt : given_up)
    attempt->ReportEnd(config_.observer, AttemptOutcome::kUnrecorded);
  lock.lock();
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
