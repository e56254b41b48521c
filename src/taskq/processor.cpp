/*
 * Runs the worker slots, each a loop that fetches a task, executes it and records its outcome
 * before fetching again. The handler runs on a separate thread while the slot waits for the first
 * of several events: a result, the deadline, a cancel, a shutdown or the loss of the lease. That
 * event picks the outcome, which is written under the lease token read with the task, so an
 * attempt that no longer holds the lease cannot overwrite a newer one. A handler that outlasts its
 * attempt is handed to the shared HandlerThreads, which frees the slot.
 */
#include "taskq/processor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "taskq/attempt_rules.h"
#include "taskq/client.h"
#include "taskq/errors.h"

namespace taskq {
namespace {

using tarven::Context;
using tarven::Error;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Turns exceptions into errors, so a crash counts as a failed attempt; an exception leaving the
// thread function would end the process.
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

// Keeps references to the configuration, queues, keys and handler, so they must outlive the
// Processor. Each queue needs an entry in keys, or the at() in RunSlot throws.
Processor::Processor(const ServerConfig& config, const std::vector<QueueWeight>& queues,
                     const std::map<std::string, QueueKeys>& keys, SlotServices services,
                     Handler& handler)
    : config_(config), queues_(queues), keys_(keys), s_(services), handler_(handler) {}

void Processor::RunSlot(int slot, std::stop_token stop_fetching) {
  // A nonzero seed makes each slot's draws repeatable yet different: seed 7 gives slot 2 the seed
  // 9.
  std::mt19937_64 rng(config_.seed != 0 ? config_.seed + static_cast<uint64_t>(slot)
                                        : std::random_device{}());
  while (!stop_fetching.stop_requested()) {
    std::vector<const QueueKeys*> order;
    for (const QueueWeight* q : DrawQueueOrder(queues_, rng))
      order.push_back(&keys_.at(q->name));
    // The background context keeps a stop request from cutting off a fetch that may already have
    // taken a task; such a task is still executed before the loop ends.
    auto got = s_.broker.Dequeue(Context::Background(), order, NewTaskId(), config_.lease_duration);
    if (!got) {
      s_.diag.Limited(LogLevel::kWarn, "fetch", got.error().message());
    } else if (got->has_value()) {
      // After a task the slot fetches again without a pause, so a backlog drains at full speed; it
      // waits only after an empty or failed fetch.
      Execute(slot, std::move(**got));
      s_.threads.ReapFinished();
      continue;
    }
    IdleWait(rng, stop_fetching);
  }
}

// Waits between half and one and a half intervals, so idle slots do not poll in step: 1 s gives
// 0.5 s to just under 1.5 s. A wakeup or a stop ends the wait early. The interval must be
// positive, which Normalized ensures.
void Processor::IdleWait(std::mt19937_64& rng, std::stop_token stop) {
  const auto interval = config_.poll_interval.count();
  auto wait = std::chrono::nanoseconds(
      interval / 2 + std::uniform_int_distribution<int64_t>(0, interval - 1)(rng));
  s_.wakeup.Wait(stop, wait);
}

void Processor::Execute(int slot, Dequeued d) {
  const QueueKeys& keys = *d.keys;
  if (!d.fields) {
    s_.diag.Log(LogLevel::kWarn, "task \"" + d.id + "\" of queue \"" + keys.queue +
                                     "\" is stored as a " + d.wrong_type +
                                     ", not a hash; it was archived as it is");
    return;
  }
  const std::string token = (*d.fields)["lease"];
  auto task = DecodeTask(keys.queue, d.id, *d.fields);
  if (!task) {
    s_.diag.Log(LogLevel::kWarn, "task \"" + d.id + "\" of queue \"" + keys.queue +
                                     "\" is archived: " + task.error().message());
    // No Attempt exists here to tell whether the lease holds, so retries are limited to one lease
    // duration from now.
    const auto give_up_at = Steady::now() + config_.lease_duration;
    Record(keys, d.id, token, Finish{Outcome::kArchive, task.error().message(), {}, {}},
           [&] { return Steady::now() < give_up_at; });
    return;
  }
  RunAttempt(slot, keys, std::move(*task), token);
}

void Processor::RunAttempt(int slot, const QueueKeys& keys, TaskInfo task,
                           const std::string& token) {
  const auto fetched = std::chrono::system_clock::now();
  const auto steady_fetched = Steady::now();
  bool fallback = false;
  const SysTime deadline = AttemptDeadline(task, fetched, config_.default_task_timeout, fallback);
  if (fallback) {
    s_.diag.Log(LogLevel::kWarn,
                Describe(task) + " carries neither a timeout nor a deadline; it gets " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       config_.default_task_timeout)
                                       .count()) +
                    " s");
  }
  // The deadline is wall-clock time; moving it to the steady clock by its distance from the fetch
  // keeps later clock changes from shifting it. A deadline 30 s after the fetch becomes
  // steady_fetched + 30 s.
  const auto steady_deadline =
      steady_fetched + std::chrono::duration_cast<Steady::duration>(deadline - fetched);

  auto [ctx, cancel] = Context::Background().WithDeadline(steady_deadline).WithCancel();
  auto attempt =
      std::make_shared<Attempt>(keys, task, token, cancel, steady_fetched + config_.lease_duration);
  // Registered before the handler starts, so lease renewal and an abort reach the attempt from its
  // beginning.
  s_.attempts.Add(attempt);
  s_.board.Set(slot, SlotTask{keys.queue, task.id, task.type, fetched});

  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread may outlive this call, so it shares ownership of the attempt and the flag and has
  // its own copies of the context and task.
  std::jthread thread([this, attempt, ctx = ctx, handler_task = ToHandlerTask(task), done] {
    attempt->SetResult(CallHandler(handler_, ctx, handler_task));
    done->store(true);
  });
  const Attempt::End end = attempt->Wait(steady_deadline);
  if (end == Attempt::End::kResult) {
    thread.join();
  } else {
    // Destroying a joinable jthread would wait for the handler, which may ignore its cancelled
    // context, so the thread is given away instead.
    s_.threads.Adopt(std::move(thread), done);
  }

  std::optional<Finish> finish;
  const auto now = std::chrono::system_clock::now();
  const RetryDelayFunc& retry_delay = config_.retry_delay;  // never null once normalized
  switch (end) {
    case Attempt::End::kResult:
      if (attempt->result().ok()) {
        finish = Finish{Outcome::kDone, "", {}, {}};
      } else {
        finish = FailureOutcome(task, attempt->result().error(), retry_delay, now);
      }
      break;
    case Attempt::End::kDeadline:
      finish = FailureOutcome(task, Error(tarven::kContextDeadlineExceeded), retry_delay, now);
      break;
    case Attempt::End::kCanceled:
      finish = FailureOutcome(task, Error(kTaskCanceled), retry_delay, now);
      break;
    case Attempt::End::kShutdown:
      // A shutdown is not the task's failure, so FailureOutcome is bypassed and no retry delay
      // applies.
      finish = Finish{Outcome::kRequeue, "", {}, {}};
      break;
    case Attempt::End::kLeaseLost:
      s_.diag.Log(LogLevel::kWarn, Describe(task) +
                                       " lost its lease; its outcome is left to the attempt "
                                       "that holds the task now");
      break;
  }
  if (finish) {
    Record(keys, task.id, token, *finish, [&] { return attempt->LeaseValid(); });
  }
  // Removed only after Record, so the lease can still be renewed while the write is being retried.
  s_.attempts.Remove(attempt.get());
  s_.board.Clear(slot);
}

// Tries at least once, since keep_trying is asked only after a failure. The pauses are 50, 100,
// 200, 400, 800 and 1600 ms, then 2 s each. A reply that the outcome was not applied is final and
// is not retried.
void Processor::Record(const QueueKeys& keys, const std::string& id, const std::string& token,
                       const Finish& finish, const std::function<bool()>& keep_trying) {
  auto backoff = 50ms;
  for (;;) {
    auto applied = s_.broker.End(Context::Background(), keys, id, token, finish);
    if (applied) {
      if (!*applied) {
        s_.diag.Log(LogLevel::kWarn, "the outcome of task \"" + id + "\" of queue \"" + keys.queue +
                                         "\" was dropped: its lease is held by another attempt");
      }
      return;
    }
    s_.diag.Limited(LogLevel::kWarn, "record", applied.error().message());
    if (!keep_trying()) {
      s_.diag.Log(LogLevel::kWarn, "gave up recording the outcome of task \"" + id +
                                       "\"; recovery will take it up once its lease has run out");
      return;
    }
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
  }
}

}  // namespace taskq
