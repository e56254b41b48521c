/*
 * Turns queue operations into Redis calls and the replies back into C++ values. The operations
 * that change a queue run as scripts from SharedScripts, while ExpiredLeases and ReadTask send
 * single reading commands. Dequeue passes a token and a lease end to its script, and Renew and End
 * present a token again for the task they concern. ForwardDue and Trim repeat a bounded script
 * until a run handles less than a full batch. A failed call returns its error wrapped with the
 * queue or task it was about.
 */
#include "taskq/broker.h"

#include "taskq/scripts.h"

namespace taskq {
namespace {

using tarven::Error;
using tarven::Result;
using Clock = std::chrono::system_clock;

// These limits bound a single script run, because Redis serves no other client while a script
// executes.
constexpr int kForwardBatch = 100;
constexpr int kTrimBatch = 1000;

std::string Ms(SysTime t) {
  return std::to_string(UnixMillis(t));
}

std::string_view OutcomeName(Outcome o) {
  // The words go to the finish script as an argument, so they must stay as it expects them.
  switch (o) {
    case Outcome::kDone:
      return "done";
    case Outcome::kRetry:
      return "retry";
    case Outcome::kArchive:
      return "archive";
    case Outcome::kRequeue:
      return "requeue";
  }
  return "";
}

}  // namespace

Result<std::optional<Dequeued>> Broker::Dequeue(const tarven::Context& ctx,
                                                const std::vector<const QueueKeys*>& order,
                                                const std::string& token,
                                                std::chrono::nanoseconds lease) {
  // The first queue that yields a task ends the search, so the order given is the order of
  // preference. An error on one queue ends the call without trying the rest.
  for (const QueueKeys* k : order) {
    const auto now = Clock::now();
    auto reply = SharedScripts().dequeue.Run(
        redis_, ctx, {k->pending, k->paused, k->active, k->archived},
        {k->prefix, Ms(now), Ms(now + std::chrono::duration_cast<Clock::duration>(lease)), token});
    if (!reply) return Error::Wrap("dequeue from queue \"" + k->queue + "\"", reply.error());
    if (reply->is_nil() || reply->elements.size() != 2) continue;
    Dequeued d{k, reply->elements[0].str, std::nullopt, ""};
    const auto& body = reply->elements[1];
    // When the second element is not an array of fields, its text goes into wrong_type and the
    // fields stay unset, so the caller still learns the id.
    if (body.type == tarven::redis::Reply::Type::kArray) {
      d.fields = FieldsFromReply(body);
    } else {
      d.wrong_type = body.str;
    }
    return std::optional<Dequeued>(std::move(d));
  }
  return std::optional<Dequeued>();
}

Result<bool> Broker::End(const tarven::Context& ctx, const QueueKeys& k, const std::string& id,
                         const std::string& token, const Finish& f) {
  const auto now = Clock::now();
  // An absent expired_before, and retry_at for outcomes other than retry, are sent as "0" to keep
  // the later arguments in their positions.
  auto reply = SharedScripts().finish.Run(
      redis_, ctx, {k.Task(id), k.active, k.pending, k.retry, k.archived, k.completed, k.notify},
      {k.prefix, id, token, std::string(OutcomeName(f.outcome)), Ms(now),
       f.expired_before ? Ms(*f.expired_before) : "0", UtcDay(now),
       std::to_string(std::chrono::seconds(kCounterTtl).count()),
       f.outcome == Outcome::kRetry ? Ms(f.retry_at) : "0", f.error});
  if (!reply) {
    return Error::Wrap("record the outcome of task \"" + id + "\"", reply.error());
  }
  // A reply other than 1 gives false, not an error, so callers must look at the value as well.
  return reply->integer == 1;
}

Result<std::vector<LeaseStatus>> Broker::Renew(
    const tarven::Context& ctx, const QueueKeys& k, std::chrono::nanoseconds lease,
    const std::vector<std::pair<std::string, std::string>>& id_tokens) {
  // Two fixed arguments, then an id and a token per task: two tasks make six arguments. Statuses
  // are matched to the pairs by position.
  std::vector<std::string> args = {
      k.prefix, Ms(Clock::now() + std::chrono::duration_cast<Clock::duration>(lease))};
  for (const auto& [id, token] : id_tokens) {
    args.push_back(id);
    args.push_back(token);
  }
  auto reply = SharedScripts().renew.Run(redis_, ctx, {k.active}, args);
  if (!reply) return Error::Wrap("renew leases in queue \"" + k.queue + "\"", reply.error());
  std::vector<LeaseStatus> out;
  for (const auto& e : reply->elements) {
    out.push_back(e.integer == 2   ? LeaseStatus::kCancelRequested
                  : e.integer == 1 ? LeaseStatus::kHeld
                                   : LeaseStatus::kLost);
  }
  // ActiveAttempts::RenewAll indexes the result by attempt, so it needs one status per pair. Pairs
  // without an answer count as lost.
  out.resize(id_tokens.size(), LeaseStatus::kLost);
  return out;
}

Result<int64_t> Broker::ForwardDue(const tarven::Context& ctx, const QueueKeys& k) {
  int64_t moved = 0;
  for (const std::string* source : {&k.scheduled, &k.retry}) {
    // With 250 due tasks the runs move 100, 100 and 50, and the last one ends the loop; with
    // exactly 200, a third run that moves none does. The clock is read for each run, so tasks that
    // fall due meanwhile move too.
    for (;;) {
      auto reply =
          SharedScripts().forward.Run(redis_, ctx, {*source, k.pending, k.notify},
                                      {k.prefix, Ms(Clock::now()), std::to_string(kForwardBatch)});
      if (!reply) {
        return Error::Wrap("forward due tasks of queue \"" + k.queue + "\"", reply.error());
      }
      moved += reply->integer;
      if (reply->integer < kForwardBatch) break;
    }
  }
  return moved;
}

tarven::Status Broker::Trim(const tarven::Context& ctx, const QueueKeys& k) {
  for (;;) {
    const auto now = Clock::now();
    auto reply = SharedScripts().trim.Run(
        redis_, ctx, {k.archived, k.completed},
        {k.prefix, Ms(now), std::to_string(kArchiveMaxSize),
         Ms(now - std::chrono::duration_cast<Clock::duration>(kArchiveMaxAge)),
         std::to_string(kTrimBatch)});
    if (!reply) return Error::Wrap("trim queue \"" + k.queue + "\"", reply.error());
    // A full batch may mean that more is left, so only a run below kTrimBatch ends the loop.
    if (reply->integer < kTrimBatch) return tarven::Ok();
  }
}

Result<std::vector<std::string>> Broker::ExpiredLeases(const tarven::Context& ctx,
                                                       const QueueKeys& k, SysTime cutoff,
                                                       int limit) {
  std::string before = "(";  // exclusive bound
  // A cutoff of 5000 ms gives "(5000": a lease that ended at 4999 is listed, one at 5000 is not.
  before += Ms(cutoff);
  auto reply = redis_.Command(
      ctx, {"ZRANGEBYSCORE", k.active, "-inf", before, "LIMIT", "0", std::to_string(limit)});
  if (!reply) return Error::Wrap("list expired leases of queue \"" + k.queue + "\"", reply.error());
  std::vector<std::string> ids;
  for (auto& e : reply->elements)
    ids.push_back(std::move(e.str));
  return ids;
}

Result<std::optional<FieldMap>> Broker::ReadTask(const tarven::Context& ctx, const QueueKeys& k,
                                                 const std::string& id) {
  auto reply = redis_.Command(ctx, {"HGETALL", k.Task(id)});
  if (!reply) return Error::Wrap("read task \"" + id + "\"", reply.error());
  // Redis answers HGETALL for a missing key with an empty array and keeps no empty hashes, so no
  // elements means no such task.
  if (reply->elements.empty()) return std::optional<FieldMap>();
  return std::optional<FieldMap>(FieldsFromReply(*reply));
}

}  // namespace taskq
