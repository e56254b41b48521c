// Puts tasks on queues. Safe for concurrent use; it borrows a Redis client that must outlive it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/durability.h"
#include "taskq/task_info.h"

namespace taskq {

// Enqueue options that make no sense (negative retry, empty type, ...).
inline const tarven::ErrorKind kInvalidTaskOption{"invalid task option"};
// The caller-chosen task id is already used by a task of the queue.
inline const tarven::ErrorKind kTaskIdConflict{"task ID conflicts with another task"};
// A unique task with the same type and payload is still live on the queue.
inline const tarven::ErrorKind kDuplicateTask{"task already exists"};

struct EnqueueOptions {
  std::string queue = "default";
  int max_retry = kDefaultMaxRetry;  // retries after the first attempt; 0: a single attempt
  std::chrono::seconds timeout{0};   // per attempt, from the fetch; 0: none
  std::optional<SysTime> deadline;   // absolute; none: none
  // When to run it, at most one of the two; none: now.
  std::optional<SysTime> process_at;
  std::optional<std::chrono::milliseconds> process_in;
  std::chrono::seconds retention{0};  // how long to keep it once completed; 0: delete at once
  std::string task_id;                // empty: a random UUID
  // Refuse the task while one with the same type, payload and queue is live, for at most this
  // long (whole seconds, at least 1); 0: no uniqueness.
  std::chrono::seconds unique_for{0};
};

class Client {
 public:
  // Every enqueue is followed by `durability`'s WAIT.
  explicit Client(tarven::redis::Client& redis, Durability durability = {})
      : redis_(redis), wait_(WaitCommand(durability)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Adds a task; returns it as stored. Errors: kInvalidTaskOption, kTaskIdConflict,
  // kDuplicateTask, or the Redis failure wrapped as "enqueue: <cause>".
  tarven::Result<TaskInfo> Enqueue(const tarven::Context& ctx, std::string_view type,
                                   std::string_view payload, const EnqueueOptions& options = {});

 private:
  tarven::Status RegisterQueue(const tarven::Context& ctx, const std::string& queue);

  tarven::redis::Client& redis_;
  const std::vector<std::string> wait_;  // empty: none
  std::mutex mu_;
  std::set<std::string> registered_queues_;
};

// A random version-4 UUID in its usual text form.
std::string NewTaskId();

// True when `s` is empty or holds only white space.
bool IsBlank(std::string_view s);

}  // namespace taskq
