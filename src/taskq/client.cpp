/*
 * Turns a caller's task and options into one run of the enqueue script and maps the script's reply
 * to a task or an error. Options are checked before Redis is touched, then the queue's name is
 * registered, then the script writes the task. The only state the calls on one client share is the
 * set of queue names already registered, guarded by a mutex that is not held during Redis calls.
 */
#include "taskq/client.h"

#include <cctype>
#include <cstdio>
#include <random>

#include "taskq/keys.h"
#include "taskq/scripts.h"

namespace taskq {
namespace {

using tarven::Error;

Error Invalid(std::string_view what) {
  return Error(kInvalidTaskOption, "enqueue: " + std::string(what));
}

// The first failed check decides the error. An empty task ID passes, since it asks for a generated
// one; a `process_at` in the past passes too and means now.
tarven::Status Validate(std::string_view type, const EnqueueOptions& o) {
  if (IsBlank(type)) return Invalid("task type is empty");
  if (IsBlank(o.queue)) return Invalid("queue name is empty");
  if (o.max_retry < 0) return Invalid("max retry is negative");
  if (o.timeout.count() < 0) return Invalid("timeout is negative");
  if (o.retention.count() < 0) return Invalid("retention is negative");
  if (o.unique_for.count() < 0) return Invalid("unique period is negative");
  if (o.process_at && o.process_in) return Invalid("process_at and process_in are both set");
  if (o.process_in && o.process_in->count() < 0) return Invalid("process_in is negative");
  if (!o.task_id.empty() && IsBlank(o.task_id)) return Invalid("task ID is blank");
  return tarven::Ok();
}

}  // namespace

bool IsBlank(std::string_view s) {
  for (char c : s) {
    // The cast matters: `isspace` is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string NewTaskId() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

tarven::Result<TaskInfo> Client::Enqueue(const tarven::Context& ctx, std::string_view type,
                                         std::string_view payload, const EnqueueOptions& options) {
  if (auto s = Validate(type, options); !s) return s.error();
  const auto now = std::chrono::system_clock::now();
  TaskInfo t;
  t.id = options.task_id.empty() ? NewTaskId() : options.task_id;
  t.queue = options.queue;
  t.type = type;
  t.payload = payload;
  t.max_retry = options.max_retry;
  t.timeout = options.timeout;
  t.deadline = options.deadline;
  t.retention = options.retention;
  t.enqueued_at = std::chrono::floor<std::chrono::milliseconds>(now);
  if (options.process_at) t.process_at = options.process_at;
  if (options.process_in) t.process_at = now + *options.process_in;
  int64_t now_ms = UnixMillis(now);
  int64_t process_at_ms = t.process_at ? UnixMillis(*t.process_at) : 0;
  // Strictly later, in milliseconds: with now at 5000, a `process_in` of 250 gives 5250 and is
  // scheduled, while 0 gives 5000 and runs now.
  if (process_at_ms > now_ms) {
    t.state = TaskState::kScheduled;
  } else {
    t.process_at.reset();
  }

  if (auto s = RegisterQueue(ctx, t.queue); !s) return s.error();
  QueueKeys k(t.queue);
  // Keys and arguments are positional, so their order must match the script's. Timeout, retention
  // and unique period go in seconds, points in time in Unix milliseconds, with 0 for no deadline.
  auto reply = SharedScripts().enqueue.Run(
      redis_, ctx, {k.Task(t.id), k.pending, k.scheduled, k.notify},
      {k.prefix, t.id, t.type, t.payload, t.queue, std::to_string(t.max_retry),
       std::to_string(t.timeout.count()), std::to_string(t.deadline ? UnixMillis(*t.deadline) : 0),
       std::to_string(t.retention.count()), std::to_string(now_ms), std::to_string(process_at_ms),
       std::to_string(options.unique_for.count())},
      wait_);
  if (!reply) return Error::Wrap("enqueue", reply.error());
  // The first element is the code: 0 for a used ID, negative for a live duplicate, whose ID
  // follows as the second element.
  const auto& result = reply->elements;
  int64_t code = result.empty() ? 0 : result[0].integer;
  if (code == 0) {
    return Error(kTaskIdConflict,
                 "enqueue: task ID \"" + t.id + "\" is already used in queue \"" + t.queue + "\"");
  }
  if (code < 0) {
    std::string holder = result.size() > 1 ? result[1].str : "";
    return Error(kDuplicateTask, "enqueue: a task of type \"" + t.type +
                                     "\" with the same payload is live in queue \"" + t.queue +
                                     "\" (task ID \"" + holder + "\")");
  }
  return t;
}

tarven::Status Client::RegisterQueue(const tarven::Context& ctx, const std::string& queue) {
  {
    std::lock_guard lock(mu_);
    if (registered_queues_.contains(queue)) return tarven::Ok();
  }
  // Sent without the lock, so two threads may both add the same name; SADD makes the repeat
  // harmless.
  auto r = redis_.Command(ctx, {"SADD", std::string(kQueuesKey), queue});
  if (!r) return Error::Wrap("enqueue", r.error());
  std::lock_guard lock(mu_);
  // Remembered only after SADD succeeded, so a failed registration is tried again by the next
  // enqueue.
  registered_queues_.insert(queue);
  return tarven::Ok();
}

}  // namespace taskq
