#include "task/task_lock.h"

#include "constants/constants.h"

namespace tarven::task {

Result<bool> acquireLock(const Context& ctx, redis::Client& redis, const std::string& key) {
  Result<bool> set = redis.SetNXEX(ctx, key, "1", kTaskLockTTL);
  if (!set.ok()) return Error::Wrap("设置 Redis 锁失败", set.error());
  return *set;
}

Status releaseLock(redis::Client& redis, const std::string& key) {
  Context ctx = Context::Background().WithTimeout(kReleaseLockTimeout);
  Result<redis::Reply> deleted = redis.Command(ctx, {"DEL", key});
  if (!deleted.ok()) return Error::Wrap("释放 Redis 锁失败", deleted.error());
  return Ok();
}

Status RunOnceForRequest(const Context& ctx, redis::Client& redis, const logger::Logger& log,
                         const std::string& request_id, const logger::Field& skip_field,
                         const std::function<Status()>& work) {
  const std::string key = constants::RedisTaskLockKey(request_id);
  Result<bool> locked = acquireLock(ctx, redis, key);
  if (!locked.ok()) {
    log.Error("获取任务锁失败",
              {logger::Err(locked.error()), logger::String("request_id", request_id)});
    return locked.error();
  }
  if (!*locked) {
    log.Info("任务已执行，跳过（幂等性）", {logger::String("request_id", request_id), skip_field});
    return Ok();
  }
  Status done = work();
  if (!done.ok()) {
    // Left in place, the lock would turn the queue's retry into a skip and the work would never
    // be done. If it cannot be deleted, the retry is skipped, as before.
    Status released = releaseLock(redis, key);
    if (!released.ok()) {
      log.Error("释放任务锁失败",
                {logger::Err(released.error()), logger::String("request_id", request_id)});
    }
  }
  return done;
}

}  // namespace tarven::task
