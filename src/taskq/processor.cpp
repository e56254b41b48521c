/*
 * Each slot thread loops between the fetch loop and the handler, passing the outcome of one
 * attempt along with its request for the next. An attempt can end in two ways: its handler returns
 * and RunAttempt completes it, or EndEarly ends it from outside while the handler still runs.
 * Whichever comes first settles the outcome, the slot board and the running count. After an early
 * end the slot gets a new thread, and the old one leaves its loop when the handler returns. mu_
 * guards the count, the slot threads and the joining flag.
 */
#include "taskq/processor.h"

#include <exception>

#include "taskq/attempt_rules.h"
#include "taskq/errors.h"

namespace taskq {
namespace {

using tarven::Context;
using tarven::Error;

// Turns whatever the handler throws into an error status, so it counts as a failed attempt; an
// exception leaving the thread's function would terminate the process.
tarven::Status CallHandler(Handler& handler, const Context& ctx, const Task& task) {
  try {
    return handler.ProcessTask(ctx, task);
  } catch (const std::exception& e) {
    return Error(kHandlerCrashed, std::string("handler crashed: ") + e.what());
  } catch (...) {
    return Error(kHandlerCrashed, "handler crashed: unknown exception");
  }
}

std::string Describe(const TaskInfo& t) {
  return "task \"" + t.id + "\" (type \"" + t.type + "\", queue \"" + t.queue + "\")";
}

}  // namespace

Processor::Processor(const ServerConfig& config, SlotServices services, Handler& handler)
    : config_(config), s_(services), handler_(handler) {}

void Processor::Start() {
  // Held until the table is full: a new slot needs mu_ before it registers an attempt, so EndEarly
  // cannot index slots_ while it grows.
  std::lock_guard lock(mu_);
  for (int i = 0; i < config_.concurrency; ++i)
    slots_.push_back(Spawn(i));
}

Processor::SlotThread Processor::Spawn(int slot) {
  // Shared between the thread and its table entry, so the flag stays valid when the entry is moved
  // or replaced.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return SlotThread{std::jthread([this, slot, done] {
                      RunSlot(slot);
                      done->store(true);
                    }),
                    done};
}

void Processor::RunSlot(int slot) {
  std::optional<PendingEnd> outcome;
  while (auto a = s_.fetch.Next(slot, std::move(outcome))) {
    // A moved-from optional still holds a value, so it is emptied before the attempt fills it.
    outcome.reset();
    if (!RunAttempt(slot, std::move(*a), outcome)) return;
    s_.threads.ReapFinished();
  }
}

bool Processor::RunAttempt(int slot, Assignment a, std::optional<PendingEnd>& outcome) {
  const TaskInfo& task = a.task;
  bool fallback = false;
  const SysTime deadline =
      AttemptDeadline(task, a.fetched_at, config_.default_task_timeout, fallback);
  if (fallback) {
    s_.diag.Log(LogLevel::kWarn,
                Describe(task) + " carries neither a timeout nor a deadline; it gets " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       config_.default_task_timeout)
                                       .count()) +
                    " s");
  }
  // Carries the wall-clock deadline over to the steady clock: one 30 s after fetched_at becomes
  // fetched + 30 s, and later changes of the system clock do not shift it.
  const auto steady_deadline =
      a.fetched + std::chrono::duration_cast<Attempt::Steady::duration>(deadline - a.fetched_at);
  auto [ctx, cancel] = Context::Background().WithDeadline(steady_deadline).WithCancel();
  auto attempt =
      std::make_shared<Attempt>(slot, *a.keys, std::move(a.task), std::move(a.token), cancel,
                                steady_deadline, a.fetched + config_.lease_duration);
  {
    // Counted before Add makes the attempt visible to EndEarly, which would otherwise decrement
    // first.
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Before the attempt can end (it cannot before Add), so its start is told before its end.
  if (config_.observer != nullptr) {
    config_.observer->AttemptStarted(slot, attempt->keys().queue, attempt->task().type);
  }
  // Set before Add as well, so that the Clear of an early end cannot be overtaken by this entry.
  s_.board.Set(slot, SlotTask{attempt->keys().queue, attempt->task().id, attempt->task().type,
                              a.fetched_at});
  s_.attempts.Add(attempt);

  // An attempt ended as it began (the graceful stop) does not call its handler.
  tarven::Status result = ctx.Done() ? tarven::Status(*ctx.Err())
                                     : CallHandler(handler_, ctx, ToHandlerTask(attempt->task()));
  // When EndEarly came first, it has already cleared the board and lowered the count, and the slot
  // may be showing its next task. This thread must then touch neither and just leave.
  if (!attempt->Complete()) return false;
  s_.board.Clear(slot);
  HandlerEnded();
  const Finish finish = result.ok()
                            ? Finish{Outcome::kDone, "", {}, {}}
                            : FailureOutcome(attempt->task(), result.error(), config_.retry_delay,
                                             std::chrono::system_clock::now());
  outcome = PendingEnd{
      &attempt->keys(), Ending{attempt->task().id, attempt->token(), finish}, attempt, {}};
  return true;
}

void Processor::EndEarly(const std::shared_ptr<Attempt>& attempt, Attempt::End why) {
  // Only the call that really ends the attempt goes on, so the count drops once and the slot is
  // replaced once.
  if (!attempt->EndEarly(why)) return;
  const TaskInfo& task = attempt->task();
  const auto now = std::chrono::system_clock::now();
  std::optional<Finish> finish;
  switch (why) {
    case Attempt::End::kDeadline:
      finish =
          FailureOutcome(task, Error(tarven::kContextDeadlineExceeded), config_.retry_delay, now);
      break;
    case Attempt::End::kCanceled:
      finish = FailureOutcome(task, Error(kTaskCanceled), config_.retry_delay, now);
      break;
    case Attempt::End::kShutdown:
      // A requeue does not pass through FailureOutcome, so the shutdown is not treated as a
      // failure of the task.
      finish = Finish{Outcome::kRequeue, "", {}, {}};
      break;
    case Attempt::End::kLeaseLost:
      s_.diag.Log(LogLevel::kWarn, Describe(task) +
                                       " lost its lease; its handler is cancelled and its outcome "
                                       "is left to the attempt that holds the task now");
      break;
  }
  s_.board.Clear(attempt->slot());
  // Empty only for a lost lease: no outcome is submitted, and the attempt is removed and reported
  // here.
  if (finish) {
    s_.fetch.Submit(
        PendingEnd{&attempt->keys(), Ending{task.id, attempt->token(), *finish}, attempt, {}});
  } else {
    s_.attempts.Remove(attempt.get());
    // Told before the slot continues on a new thread, so before that slot's next start.
    attempt->ReportEnd(config_.observer, AttemptOutcome::kUnrecorded);
  }
  // One lock spans the check of joining_ and the replacement, so JoinSlots either takes the new
  // thread with the rest or stops it from being started.
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
  // JoinSlots has emptied slots_ by then, so indexing it would be out of range.
  if (joining_) return;  // every attempt has ended by then; the slot is being joined
  SlotThread& current = slots_[static_cast<size_t>(attempt->slot())];
  // The old thread may still be inside its handler; it is handed over before its entry is
  // overwritten, since assigning over a joinable jthread would join it here.
  s_.threads.Adopt(std::move(current.thread), current.done);
  current = Spawn(attempt->slot());
}

void Processor::HandlerEnded() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

bool Processor::WaitForHandlers(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts attempts that have not ended, so a handler still running after an early end does not
  // hold this up.
  return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void Processor::JoinSlots() {
  std::vector<SlotThread> slots;
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    // Moved out so that the joins happen without mu_, which slot threads still need in order to
    // finish.
    slots.swap(slots_);
  }
  // Destroying the threads joins them.
}

}  // namespace taskq
