// The server's side of the protocol: each state change of an attempt as one script call.
// Holds only the borrowed Redis client, the limits it applies and the loaded script's SHA-1; safe
// for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/durability.h"
#include "taskq/keys.h"
#include "taskq/task_info.h"

namespace taskq {

// A task taken off a queue with its lease token. `fields` holds the fields a worker decodes
// (type, payload and the integer fields); it is empty when the task's key held something other
// than a hash (its type is in `wrong_type`), and such an id has been archived as it is.
struct Dequeued {
  const QueueKeys* keys = nullptr;
  std::string id;
  std::string token;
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

// The end of one attempt, fenced by its lease token.
struct Ending {
  std::string id;
  std::string token;
  Finish finish;
};

// One queue's share of an exchange: attempts to end, then one task to take per token.
struct ExchangeRequest {
  const QueueKeys* keys = nullptr;
  std::vector<Ending> endings;
  std::vector<std::string> tokens;
};

struct ExchangeResult {
  std::vector<bool> ended;      // per ending: false when its token no longer held the lease
  std::vector<Dequeued> taken;  // fewer than the tokens: the queue is paused or has no more
  // Set when the call failed on its way (on a cluster, its master's pipeline did while others
  // went through): it may or may not have been applied, and `ended` and `taken` say nothing.
  std::optional<tarven::Error> failed;
};

// A blocking command (such as BLPOP with a time-out of `block`) to send ahead of exchange calls in
// one pipeline on `client`, so that Redis runs the calls as soon as it returns.
struct WaitFirst {
  tarven::redis::Client& client;
  std::vector<std::string> command;
  std::chrono::nanoseconds block;
};

// Task type -> the most tasks of it that may run at once in one queue.
using TypeLimits = std::map<std::string, int>;

enum class LeaseStatus { kLost, kHeld, kCancelRequested };

class Broker {
 public:
  // Every exchange call is followed by `durability`'s WAIT.
  explicit Broker(tarven::redis::Client& redis, TypeLimits limits = {}, Durability durability = {})
      : redis_(redis), limits_(std::move(limits)), wait_(WaitCommand(durability)) {}

  // One exchange script call per request, all in one pipeline (on a cluster one per hash slot,
  // sent at once); one result per request, in order. Fails when every call failed; a call that
  // failed while others went through has its `failed` set. Tasks are taken under the broker's
  // limits; `expired_before` (recovery) ends only attempts whose lease ran out before it.
  tarven::Result<std::vector<ExchangeResult>> Exchange(
      const tarven::Context& ctx, const std::vector<ExchangeRequest>& requests,
      std::chrono::nanoseconds lease, std::optional<SysTime> expired_before = std::nullopt);
  // As Exchange, behind `wait`: `waited` receives the wait's reply (an error reply included; the
  // calls run all the same).
  tarven::Result<std::vector<ExchangeResult>> ExchangeAfter(
      const tarven::Context& ctx, const WaitFirst& wait,
      const std::vector<ExchangeRequest>& requests, std::chrono::nanoseconds lease,
      tarven::redis::Reply& waited);
  // Tries the queues in order, taking one task with `token`; none when every one is empty or
  // paused.
  tarven::Result<std::optional<Dequeued>> Dequeue(const tarven::Context& ctx,
                                                  const std::vector<const QueueKeys*>& order,
                                                  const std::string& token,
                                                  std::chrono::nanoseconds lease);
  // Ends one attempt. False when `token` no longer holds the lease (nothing was changed).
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
  tarven::Result<std::vector<ExchangeResult>> RunExchange(
      const tarven::Context& ctx, const WaitFirst* wait,
      const std::vector<ExchangeRequest>& requests, std::chrono::nanoseconds lease,
      std::optional<SysTime> expired_before, tarven::redis::Reply* waited);
  tarven::Result<std::vector<tarven::redis::Reply>> RunScripts(
      const tarven::Context& ctx, const WaitFirst* wait,
      std::vector<std::vector<std::string>> commands, tarven::redis::Reply* waited,
      std::vector<std::optional<tarven::Error>>& failures);

  tarven::redis::Client& redis_;
  const TypeLimits limits_;
  const std::vector<std::string> wait_;  // empty: none
  std::mutex mu_;
  std::string exchange_sha_;  // empty until loaded
};

}  // namespace taskq
