// The pure rules of one attempt: its deadline and what a failure leads to.
#pragma once

#include <chrono>
#include <optional>

#include "common/error.h"
#include "taskq/broker.h"
#include "taskq/handler.h"
#include "taskq/retry_delay.h"
#include "taskq/task_info.h"

namespace taskq {

// The earlier of the task's deadline and `fetched` plus its timeout; `fallback` after `fetched`
// when the task carries neither (then `used_fallback` is set).
SysTime AttemptDeadline(const TaskInfo& task, SysTime fetched, std::chrono::nanoseconds fallback,
                        bool& used_fallback);

// After a failed attempt: archive when the error is, or wraps, kSkipRetry or kTaskCanceled, or
// when the task's retries are used up; otherwise retry at `now` plus the retry delay.
Finish FailureOutcome(const TaskInfo& task, const tarven::Error& error,
                      const RetryDelayFunc& retry_delay, SysTime now);

// The handler's view of a task.
Task ToHandlerTask(const TaskInfo& info);

}  // namespace taskq
