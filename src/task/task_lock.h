// The idempotency lock of the request tasks: a request identifier takes effect at most once a day.
//
// The lock is the Redis string "task:lock:<request id>" set to "1" for 24 hours with SET NX EX,
// so among any number of tasks, in one process or in several, exactly one takes it. A run whose
// work fails gives the lock back, so that the queue's retry does the work instead of finding the
// lock and skipping it; a run that succeeds keeps it until Redis expires it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"
#include "redis/client.h"

namespace tarven::task {

inline constexpr std::chrono::seconds kTaskLockTTL{86400};
// How long giving a lock back may take; the task's own context may have ended by then.
inline constexpr std::chrono::seconds kReleaseLockTimeout{3};

// Sets `key` to "1" for kTaskLockTTL unless it exists. Returns true when this call took the lock,
// false when the key was already there, and "设置 Redis 锁失败: <cause>" when the command failed
// (connection, time-out, `ctx` ended).
Result<bool> acquireLock(const Context& ctx, redis::Client& redis, const std::string& key);

// Deletes `key`, under a deadline of its own of kReleaseLockTimeout.
Status releaseLock(redis::Client& redis, const std::string& key);

// Runs `work` under the lock of `request_id`, for the handlers that take it:
// - the lock command fails: logs Error "获取任务锁失败" (error, request_id), returns the error;
// - the lock is held already: logs Info "任务已执行，跳过（幂等性）" (request_id, `skip_field`)
//   and returns success without running `work`;
// - otherwise returns what `work` returns, after giving the lock back when that is an error.
Status RunOnceForRequest(const Context& ctx, redis::Client& redis, const logger::Logger& log,
                         const std::string& request_id, const logger::Field& skip_field,
                         const std::function<Status()>& work);

}  // namespace tarven::task
