// The server's side of the protocol: each state change of an attempt as one script call.
// Stateless apart from the borrowed Redis client; safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/keys.h"
#include "taskq/task_info.h"

namespace taskq {

// A task taken off a queue with its lease. `fields` is empty when the task's key held something
// other than a hash (its type is in `wrong_type`); the dequeue script has archived such an id.
struct Dequeued {
  const QueueKeys* keys = nullptr;
  std::string id;
  std::optional<FieldMap> fields;
  std::string wrong_type;
};

enum class Outcome { kDone, kRetry, kArchive, kRequeue };

struct Finish {
  Outcome outcome = Outcome::kDone;
  std::string error;                      // kRetry, kArchive
  SysTime retry_at;                       // kRetry
  std::optional<SysTime> expired_before;  // recovery: act only on a lease that ran out before
};

enum class LeaseStatus { kLost, kHeld, kCancelRequested };

class Broker {
 public:
  explicit Broker(tarven::redis::Client& redis) : redis_(redis) {}

  // Tries the queues in order; none when every one is empty or paused.
  tarven::Result<std::optional<Dequeued>> Dequeue(const tarven::Context& ctx,
                                                  const std::vector<const QueueKeys*>& order,
                                                  const std::string& token,
                                                  std::chrono::nanoseconds lease);
  // False when `token` no longer holds the lease (nothing was changed).
  tarven::Result<bool> End(const tarven::Context& ctx, const QueueKeys& keys, const std::string& id,
                           const std::string& token, const Finish& finish);
  // One status per (id, token) pair, in order.
  tarven::Result<std::vector<LeaseStatus>> Renew(
      const tarven::Context& ctx, const QueueKeys& keys, std::chrono::nanoseconds lease,
      const std::vector<std::pair<std::string, std::string>>& id_tokens);
  // Moves due scheduled and retry tasks to pending; returns how many moved.
  tarven::Result<int64_t> ForwardDue(const tarven::Context& ctx, const QueueKeys& keys);
  // Applies the archive limits and forgets completed tasks past their retention.
  tarven::Status Trim(const tarven::Context& ctx, const QueueKeys& keys);
  // Ids of running tasks whose lease ran out before `cutoff`, at most `limit`.
  tarven::Result<std::vector<std::string>> ExpiredLeases(const tarven::Context& ctx,
                                                         const QueueKeys& keys, SysTime cutoff,
                                                         int limit);
  // The fields of a task hash; none when the task does not exist.
  tarven::Result<std::optional<FieldMap>> ReadTask(const tarven::Context& ctx,
                                                   const QueueKeys& keys, const std::string& id);

 private:
  tarven::redis::Client& redis_;
};

}  // namespace taskq
