// A task as stored in Redis (one hash per task, docs/queue-protocol.md "Task message") and its
// decoding. TaskInfo is what the client returns from Enqueue and the inspector shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "redis/client.h"

namespace taskq {

inline constexpr int kDefaultMaxRetry = 25;

// A task hash whose fields cannot be read as a task (written by a faulty producer).
inline const tarven::ErrorKind kUndecodableTask{"task message cannot be decoded"};

enum class TaskState { kPending, kScheduled, kActive, kRetry, kArchived, kCompleted };

std::string_view StateName(TaskState state);
std::optional<TaskState> ParseState(std::string_view name);

using SysTime = std::chrono::system_clock::time_point;

struct TaskInfo {
  std::string id;
  std::string queue;
  std::string type;
  std::string payload;  // arbitrary bytes
  TaskState state = TaskState::kPending;
  int max_retry = kDefaultMaxRetry;
  int retried = 0;
  std::chrono::seconds timeout{0};  // 0: none
  std::optional<SysTime> deadline;
  std::chrono::seconds retention{0};  // how long a completed task is kept; 0: deleted at once
  std::string last_error;
  std::optional<SysTime> last_failed_at;
  std::optional<SysTime> enqueued_at;
  std::optional<SysTime> process_at;  // scheduled and retry: when it becomes pending
  std::optional<SysTime> started_at;  // the latest attempt
  std::optional<SysTime> completed_at;
  std::optional<SysTime> archived_at;
  bool cancel_requested = false;
};

using FieldMap = std::unordered_map<std::string, std::string>;

// The field/value pairs of an HGETALL reply.
FieldMap FieldsFromReply(const tarven::redis::Reply& reply);

// Reads a task hash. The id and queue come from the key; the hash's own "type" is required,
// the other fields are optional with the defaults of TaskInfo. Malformed fields give an error of
// kUndecodableTask naming the field.
tarven::Result<TaskInfo> DecodeTask(std::string_view queue, std::string_view id,
                                    const FieldMap& fields);

}  // namespace taskq
