/*
 * Carries out single passes of a server's upkeep: forwarding due tasks, trimming, recovering
 * expired leases, and publishing or withdrawing the server's own record. The passes return no
 * errors; failures go to the diagnostics, except in Unregister, which ignores them. Recovery works
 * from a list of ids that may be stale, so the broker gets the lease token and cutoff again when
 * it ends each attempt.
 */
#include "taskq/maintenance.h"

#include <nlohmann/json.hpp>

#include "taskq/attempt_rules.h"
#include "taskq/errors.h"

namespace taskq {
namespace {

using tarven::Error;
using Clock = std::chrono::system_clock;

// The most expired leases asked for per queue in one pass; the rest are left for a later pass.
constexpr int kRecoveryBatch = 100;

// One expired lease: the task goes to retry or archive unless its lease was renewed meanwhile.
// True when it did.
bool RecoverOne(const tarven::Context& ctx, Broker& broker, tarven::redis::Client& redis,
                const QueueKeys& k, const std::string& id, SysTime cutoff,
                const RetryDelayFunc& retry_delay, Diagnostics& diag) {
  auto fields = broker.ReadTask(ctx, k, id);
  if (!fields) {
    diag.Limited(LogLevel::kWarn, "recover", fields.error().message());
    return false;
  }
  if (!*fields) {  // the task was deleted under its lease: forget the id
    (void)redis.Command(ctx, {"ZREM", k.active, id});
    return false;
  }
  // The token ties the outcome to the attempt seen in this read. End receives it with the cutoff,
  // and a false result means that nothing was changed.
  const std::string token = (**fields)["lease"];
  auto task = DecodeTask(k.queue, id, **fields);
  Finish finish;
  if (task) {
    // A lost lease counts as a failed attempt, so the usual retry rules choose between retry and
    // archive.
    finish = FailureOutcome(*task, Error(kLeaseExpired), retry_delay, Clock::now());
  } else {
    // Without a decoded task the retry rules have nothing to work on, so it is archived with the
    // decoding error as its message.
    finish = Finish{Outcome::kArchive, task.error().message(), {}, {}};
  }
  finish.expired_before = cutoff;
  auto applied = broker.End(ctx, k, id, token, finish);
  if (!applied) {
    diag.Limited(LogLevel::kWarn, "recover", applied.error().message());
    return false;
  }
  if (*applied) {
    diag.Log(LogLevel::kWarn, "recovered task \"" + id + "\" of queue \"" + k.queue +
                                  "\" whose lease had run out; it was " +
                                  (finish.outcome == Outcome::kRetry ? "retried" : "archived"));
  }
  return *applied;
}

}  // namespace

void ForwardAndTrim(const tarven::Context& ctx, Broker& broker,
                    const std::map<std::string, QueueKeys>& keys, Diagnostics& diag) {
  for (const auto& [_, k] : keys) {
    // Errors after the context has ended are expected and stay unreported. A failure in one queue
    // does not keep the others from their turn.
    if (auto moved = broker.ForwardDue(ctx, k); !moved && !ctx.Done()) {
      diag.Limited(LogLevel::kWarn, "forward", moved.error().message());
    }
    if (auto s = broker.Trim(ctx, k); !s && !ctx.Done()) {
      diag.Limited(LogLevel::kWarn, "trim", s.error().message());
    }
  }
}

std::map<std::string, int64_t> RecoverExpiredLeases(const tarven::Context& ctx, Broker& broker,
                                                    tarven::redis::Client& redis,
                                                    const std::map<std::string, QueueKeys>& keys,
                                                    std::chrono::nanoseconds grace,
                                                    const RetryDelayFunc& retry_delay,
                                                    Diagnostics& diag) {
  // A lease must have been over for the whole grace period: at second 100 with a grace of 5, the
  // cutoff is second 95. All queues share the one cutoff.
  const SysTime cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(grace);
  std::map<std::string, int64_t> recovered;
  // Enter each queue first, so that an early return still reports 0 for those not reached.
  for (const auto& [queue, _] : keys)
    recovered[queue] = 0;
  for (const auto& [queue, k] : keys) {
    // A reference into the map, so tasks recovered before an early return are already counted.
    int64_t& count = recovered[queue];
    auto ids = broker.ExpiredLeases(ctx, k, cutoff, kRecoveryBatch);
    if (!ids) {
      if (!ctx.Done()) diag.Limited(LogLevel::kWarn, "recover", ids.error().message());
      continue;
    }
    for (const auto& id : *ids) {
      if (ctx.Done()) return recovered;
      count += RecoverOne(ctx, broker, redis, k, id, cutoff, retry_delay, diag) ? 1 : 0;
    }
  }
  return recovered;
}

void Heartbeat(const tarven::Context& ctx, tarven::redis::Client& redis, const ServerInfo& info,
               bool fetching, SlotBoard& board, std::chrono::nanoseconds ttl, Diagnostics& diag) {
  const auto now = Clock::now();
  const std::string expiry =
      std::to_string(UnixMillis(now + std::chrono::duration_cast<Clock::duration>(ttl)));
  const std::string info_key = ServerInfoKey(info.id), slots_key = ServerSlotsKey(info.id);
  // With the exclusive bound, a server whose expiry equals now is kept, in line with
  // Inspector::Servers, whose range includes now.
  std::string before_now = "(";  // exclusive bound
  before_now += std::to_string(UnixMillis(now));

  nlohmann::json queues = nlohmann::json::object();
  for (const auto& q : info.queues)
    queues[q.name] = q.weight;
  std::vector<std::string> register_queues = {"SADD", std::string(kQueuesKey)};
  for (const auto& q : info.queues)
    register_queues.push_back(q.name);
  std::vector<std::string> slots = {"HSET", slots_key};
  const auto snapshot = board.Snapshot();
  for (size_t i = 0; i < snapshot.size(); ++i) {
    // Idle slots get no field, but the others keep their number: if slots 0 and 2 are busy, the
    // fields are "0" and "2".
    if (!snapshot[i]) continue;
    const SlotTask& t = *snapshot[i];
    slots.push_back(std::to_string(i));
    // dump throws by default on text that is not valid UTF-8; the replace handler substitutes the
    // bad bytes, so an odd task id or type cannot stop the heartbeat.
    slots.push_back(nlohmann::json{{"queue", t.queue},
                                   {"id", t.id},
                                   {"type", t.type},
                                   {"started_at", UnixMillis(t.started_at)}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  std::vector<std::string> fields = {"HSET",         info_key,
                                     "host",         info.host,
                                     "pid",          std::to_string(info.pid),
                                     "started_at",   std::to_string(UnixMillis(info.started_at)),
                                     "concurrency",  std::to_string(info.concurrency),
                                     "queues",       queues.dump(),
                                     "status",       fetching ? "running" : "stopped",
                                     "heartbeat_at", std::to_string(UnixMillis(now))};
  if (!info.limits.empty()) {
    fields.push_back("limits");
    fields.push_back(nlohmann::json(info.limits).dump());
  }
  // Each call on one slot, the server's own keys first, so that a listed server has its hash.
  std::vector<std::vector<std::string>> own = {
      {"MULTI"}, fields, {"PEXPIREAT", info_key, expiry}, {"DEL", slots_key}};
  // Two elements are just the command and the key, and Redis rejects HSET without fields. When no
  // slot is busy, the DEL alone clears the slots of the previous heartbeat.
  if (slots.size() > 2) {
    own.push_back(slots);
    own.push_back({"PEXPIREAT", slots_key, expiry});
  }
  // The transaction hides the moment between DEL and HSET, in which a reader would see no busy
  // slots.
  own.push_back({"EXEC"});
  const std::vector<std::vector<std::vector<std::string>>> calls = {
      own,
      {{"ZADD", std::string(kServersKey), expiry, info.id},
       {"ZREMRANGEBYSCORE", std::string(kServersKey), "-inf", before_now}},
      {register_queues}};
  // A failed call ends the pass, so a new server whose own keys could not be sent is not listed.
  for (const auto& call : calls) {
    auto replies = redis.Pipeline(ctx, call);
    if (!replies) {
      if (!ctx.Done()) diag.Limited(LogLevel::kWarn, "heartbeat", replies.error().message());
      return;
    }
  }
}

// The listing goes first, so that inspectors stop finding the id before its hash disappears. If a
// command fails, the expiry set by the last heartbeat still ends the record.
void Unregister(const tarven::Context& ctx, tarven::redis::Client& redis, const std::string& id) {
  (void)redis.Command(ctx, {"ZREM", std::string(kServersKey), id});
  (void)redis.Command(ctx, {"DEL", ServerInfoKey(id), ServerSlotsKey(id)});
}

}  // namespace taskq
