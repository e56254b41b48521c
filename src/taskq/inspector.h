// Reads and changes the queues by hand, for operators and the tarven-queue tool: queues with their
// counts, tasks of a state, running servers, daily counts; run now, archive, delete, cancel,
// pause. Every change is one protocol script or plain command (docs/queue-protocol.md). Safe for
// concurrent use; it borrows a Redis client that must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/keys.h"
#include "taskq/task_info.h"

namespace taskq {

inline const tarven::ErrorKind kTaskNotFound{"task not found"};
// The task exists but its state does not allow the operation (e.g. deleting a running task).
inline const tarven::ErrorKind kTaskStateConflict{"task state does not allow this"};

// A task type with a concurrency limit in one queue: the limit the latest fetch applied, the
// places held by running tasks and the pending tasks waiting for a place.
struct TypeLimitUse {
  std::string type;
  int64_t limit = 0;
  int64_t running = 0;
  int64_t waiting = 0;
};

struct QueueStats {
  std::string queue;
  // `pending` includes the tasks waiting for a place of their type.
  int64_t pending = 0, scheduled = 0, active = 0, retry = 0, archived = 0, completed = 0;
  bool paused = false;
  std::vector<TypeLimitUse> limits;  // by type name
};

struct DailyStats {
  std::string day;  // "YYYY-MM-DD", UTC
  int64_t processed = 0;
  int64_t failed = 0;
};

struct SlotStatus {
  int slot = 0;
  std::string queue, id, type;
  SysTime started_at;
};

struct ServerStatus {
  std::string id, host, status, queues_json;
  std::string limits_json;  // JSON object type -> limit; empty when the server has none
  int pid = 0;
  int concurrency = 0;
  SysTime started_at, heartbeat_at;
  std::vector<SlotStatus> busy_slots;
};

class Inspector {
 public:
  explicit Inspector(tarven::redis::Client& redis) : redis_(redis) {}

  // Every queue name ever used, sorted.
  tarven::Result<std::vector<std::string>> Queues(const tarven::Context& ctx);
  tarven::Result<QueueStats> Stats(const tarven::Context& ctx, const std::string& queue);
  // Tasks of one state, `count` from `offset` (pending: next to run first, then the tasks waiting
  // for a place of their type; the sorted states in score order). A task that cannot be decoded is
  // listed with its id, the state asked for and the decoding error as last_error.
  tarven::Result<std::vector<TaskInfo>> ListTasks(const tarven::Context& ctx,
                                                  const std::string& queue, TaskState state,
                                                  int64_t offset, int64_t count);
  // kTaskNotFound, or kUndecodableTask for a task written by a faulty producer.
  tarven::Result<TaskInfo> GetTask(const tarven::Context& ctx, const std::string& queue,
                                   const std::string& id);
  // A scheduled, retry or archived task to pending.
  tarven::Status RunNow(const tarven::Context& ctx, const std::string& queue,
                        const std::string& id);
  // A pending, scheduled or retry task to archived.
  tarven::Status Archive(const tarven::Context& ctx, const std::string& queue,
                         const std::string& id);
  // Any task that is not running.
  tarven::Status Delete(const tarven::Context& ctx, const std::string& queue,
                        const std::string& id);
  // Asks the server running the task to cancel it; kTaskStateConflict when it is not running.
  tarven::Status Cancel(const tarven::Context& ctx, const std::string& queue,
                        const std::string& id);
  tarven::Status Pause(const tarven::Context& ctx, const std::string& queue);
  tarven::Status Resume(const tarven::Context& ctx, const std::string& queue);
  // Servers whose heartbeat has not expired.
  tarven::Result<std::vector<ServerStatus>> Servers(const tarven::Context& ctx);
  // Processed and failed counts of the last `days` days (today first).
  tarven::Result<std::vector<DailyStats>> History(const tarven::Context& ctx,
                                                  const std::string& queue, int days);

 private:
  tarven::Result<std::vector<TypeLimitUse>> Limits(const tarven::Context& ctx,
                                                   const QueueKeys& keys);
  // Ids of pending tasks, `count` from `offset`, across the pending list and the waiting lists.
  tarven::Result<std::vector<std::string>> PendingIds(const tarven::Context& ctx,
                                                      const QueueKeys& keys, int64_t offset,
                                                      int64_t count);
  tarven::Status Move(const tarven::Context& ctx, const std::string& queue, const std::string& id,
                      const std::string& target);
  tarven::Status NotFoundOrConflict(const tarven::Context& ctx, const std::string& queue,
                                    const std::string& id, std::string_view what);
  tarven::Result<std::vector<tarven::redis::Reply>> ReadServer(const tarven::Context& ctx,
                                                               const std::string& id);

  tarven::redis::Client& redis_;
};

}  // namespace taskq
