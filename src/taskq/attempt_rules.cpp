/*
 * Works out when an attempt must stop and what becomes of its task after a failure. The results
 * depend on the arguments alone, which include the time, and on the given retry_delay function.
 */
#include "taskq/attempt_rules.h"

#include "taskq/errors.h"

namespace taskq {

SysTime AttemptDeadline(const TaskInfo& task, SysTime fetched, std::chrono::nanoseconds fallback,
                        bool& used_fallback) {
  using D = SysTime::duration;
  used_fallback = false;
  std::optional<SysTime> deadline = task.deadline;
  if (task.timeout.count() > 0) {
    SysTime by_timeout = fetched + std::chrono::duration_cast<D>(task.timeout);
    // Fetched at 12:00:00 with a timeout of 30 s, a task with a deadline of 12:01:00 must stop at
    // 12:00:30.
    if (!deadline || by_timeout < *deadline) deadline = by_timeout;
  }
  if (deadline) return *deadline;
  used_fallback = true;
  return fetched + std::chrono::duration_cast<D>(fallback);
}

Finish FailureOutcome(const TaskInfo& task, const tarven::Error& error,
                      const RetryDelayFunc& retry_delay, SysTime now) {
  Finish f;
  f.error = error.message();
  // With max_retry 3, a failure at retried 0, 1 or 2 is retried and one at 3 is archived.
  if (error.Is(kSkipRetry) || error.Is(kTaskCanceled) || task.retried >= task.max_retry) {
    f.outcome = Outcome::kArchive;
    return f;
  }
  f.outcome = Outcome::kRetry;
  auto delay = retry_delay(task.retried, error, ToHandlerTask(task));
  f.retry_at = now + std::chrono::duration_cast<SysTime::duration>(delay);
  return f;
}

Task ToHandlerTask(const TaskInfo& info) {
  return Task{info.type, info.payload, info.id, info.queue, info.max_retry, info.retried};
}

}  // namespace taskq
