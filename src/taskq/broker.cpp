#include "taskq/broker.h"

#include <array>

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

// EVALSHA <sha> <keys> ... for one request; the SHA-1 is filled in when the command is sent.
std::vector<std::string> ExchangeArgs(const ExchangeRequest& r,
                                      const std::vector<std::string>& common,
                                      const TypeLimits& limits) {
  const QueueKeys& k = *r.keys;
  std::vector<std::string> c = {"EVALSHA",  "",      "8",         k.pending, k.paused, k.active,
                                k.archived, k.retry, k.completed, k.notify,  k.limits, k.prefix};
  c.reserve(c.size() + common.size() + 3 + 5 * r.endings.size() + r.tokens.size() +
            2 * limits.size());
  c.insert(c.end(), common.begin(), common.end());
  c.push_back(std::to_string(r.endings.size()));
  for (const Ending& e : r.endings) {
    c.push_back(e.id);
    c.push_back(e.token);
    c.emplace_back(OutcomeName(e.finish.outcome));
    c.push_back(e.finish.outcome == Outcome::kRetry ? Ms(e.finish.retry_at) : "0");
    c.push_back(e.finish.error);
  }
  c.push_back(std::to_string(r.tokens.size()));
  c.insert(c.end(), r.tokens.begin(), r.tokens.end());
  c.push_back(std::to_string(limits.size()));
  for (const auto& [type, limit] : limits) {
    c.push_back(type);
    c.push_back(std::to_string(limit));
  }
  return c;
}

constexpr std::array<std::string_view, 6> kTakenFields = {"type",    "payload", "max_retry",
                                                          "retried", "timeout", "deadline"};

ExchangeResult DecodeExchange(const tarven::redis::Reply& reply, const ExchangeRequest& request) {
  using Type = tarven::redis::Reply::Type;
  ExchangeResult out;
  out.ended.assign(request.endings.size(), false);
  if (reply.elements.size() != 2) return out;
  const auto& ended = reply.elements[0].elements;
  for (size_t i = 0; i < ended.size() && i < out.ended.size(); ++i)
    out.ended[i] = ended[i].integer == 1;
  const auto& taken = reply.elements[1].elements;
  for (size_t i = 0; i < taken.size() && i < request.tokens.size(); ++i) {
    const auto& e = taken[i].elements;
    if (e.empty()) continue;
    Dequeued d{request.keys, e[0].str, request.tokens[i], std::nullopt, ""};
    if (e.size() == 2) {
      d.wrong_type = e[1].str;
    } else {
      FieldMap fields;
      for (size_t f = 0; f < kTakenFields.size() && f + 1 < e.size(); ++f) {
        if (e[f + 1].type != Type::kNil) fields.emplace(kTakenFields[f], e[f + 1].str);
      }
      d.fields = std::move(fields);
    }
    out.taken.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Result<std::vector<ExchangeResult>> Broker::Exchange(const tarven::Context& ctx,
                                                     const std::vector<ExchangeRequest>& requests,
                                                     std::chrono::nanoseconds lease,
                                                     std::optional<SysTime> expired_before) {
  return RunExchange(ctx, nullptr, requests, lease, expired_before, nullptr);
}

Result<std::vector<ExchangeResult>> Broker::ExchangeAfter(
    const tarven::Context& ctx, const WaitFirst& wait, const std::vector<ExchangeRequest>& requests,
    std::chrono::nanoseconds lease, tarven::redis::Reply& waited) {
  return RunExchange(ctx, &wait, requests, lease, std::nullopt, &waited);
}

Result<std::vector<ExchangeResult>> Broker::RunExchange(
    const tarven::Context& ctx, const WaitFirst* wait, const std::vector<ExchangeRequest>& requests,
    std::chrono::nanoseconds lease, std::optional<SysTime> expired_before,
    tarven::redis::Reply* waited) {
  const auto now = Clock::now();
  const std::vector<std::string> common = {
      Ms(now), Ms(now + std::chrono::duration_cast<Clock::duration>(lease)),
      expired_before ? Ms(*expired_before) : "0", UtcDay(now),
      std::to_string(std::chrono::seconds(kCounterTtl).count())};
  std::vector<std::vector<std::string>> commands;
  commands.reserve(requests.size());
  for (const ExchangeRequest& r : requests)
    commands.push_back(ExchangeArgs(r, common, limits_));
  std::vector<std::optional<Error>> failures;
  auto replies = RunScripts(ctx, wait, std::move(commands), waited, failures);
  if (!replies) return Error::Wrap("exchange tasks", replies.error());
  std::vector<ExchangeResult> results;
  results.reserve(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& reply = (*replies)[i];
    const QueueKeys& k = *requests[i].keys;
    if (i < failures.size() && failures[i]) {
      results.push_back(ExchangeResult{
          {}, {}, Error::Wrap("exchange tasks of queue \"" + k.queue + "\"", *failures[i])});
      continue;
    }
    if (reply.type == tarven::redis::Reply::Type::kError) {
      return Error("exchange tasks of queue \"" + k.queue + "\": " + reply.str);
    }
    results.push_back(DecodeExchange(reply, requests[i]));
  }
  return results;
}

// Runs EVALSHA commands of the exchange script in one pipeline per slot, behind `wait` when there
// is one (its commands share a slot); commands refused with NOSCRIPT (a restarted or flushed
// server) ran nothing and are sent once more, on their own, after loading the script.
// `failures` receives the error of each command whose pipeline failed while others went through.
Result<std::vector<tarven::redis::Reply>> Broker::RunScripts(
    const tarven::Context& ctx, const WaitFirst* wait,
    std::vector<std::vector<std::string>> commands, tarven::redis::Reply* waited,
    std::vector<std::optional<Error>>& failures) {
  std::string sha;
  {
    std::lock_guard lock(mu_);
    sha = exchange_sha_;
  }
  auto send =
      [&](std::vector<std::vector<std::string>>& batch, bool load, const WaitFirst* first,
          std::vector<std::optional<Error>>* failed) -> Result<std::vector<tarven::redis::Reply>> {
    if (load || sha.empty()) {
      auto loaded = SharedScripts().exchange.Load(redis_, ctx);
      if (!loaded) return loaded.error();
      sha = *loaded;
      std::lock_guard lock(mu_);
      exchange_sha_ = sha;
    }
    for (auto& c : batch)
      c[1] = sha;
    if (first == nullptr) return redis_.PipelineBySlot(ctx, batch, wait_, failed);
    batch.insert(batch.begin(), first->command);
    if (!wait_.empty()) batch.push_back(wait_);
    auto replies = first->client.BlockingPipeline(ctx, first->block, batch);
    if (!wait_.empty()) batch.pop_back();
    batch.erase(batch.begin());
    if (!replies) return replies;
    if (!wait_.empty()) replies->pop_back();
    *waited = std::move(replies->front());
    replies->erase(replies->begin());
    return replies;
  };
  auto replies = send(commands, false, wait, &failures);
  if (!replies) return replies;
  std::vector<size_t> refused;
  std::vector<std::vector<std::string>> again;
  for (size_t i = 0; i < replies->size(); ++i) {
    const auto& r = (*replies)[i];
    if (r.type == tarven::redis::Reply::Type::kError && r.str.rfind("NOSCRIPT", 0) == 0) {
      refused.push_back(i);
      again.push_back(std::move(commands[i]));
    }
  }
  if (refused.empty()) return replies;
  auto retried = send(again, true, nullptr, nullptr);
  if (!retried) return retried.error();
  for (size_t j = 0; j < refused.size(); ++j)
    (*replies)[refused[j]] = std::move((*retried)[j]);
  return replies;
}

Result<std::optional<Dequeued>> Broker::Dequeue(const tarven::Context& ctx,
                                                const std::vector<const QueueKeys*>& order,
                                                const std::string& token,
                                                std::chrono::nanoseconds lease) {
  for (const QueueKeys* k : order) {
    auto results = Exchange(ctx, {ExchangeRequest{k, {}, {token}}}, lease);
    if (!results) return results.error();
    auto& taken = results->front().taken;
    if (!taken.empty()) return std::optional<Dequeued>(std::move(taken.front()));
  }
  return std::optional<Dequeued>();
}

Result<bool> Broker::End(const tarven::Context& ctx, const QueueKeys& k, const std::string& id,
                         const std::string& token, const Finish& f) {
  auto results = Exchange(ctx, {ExchangeRequest{&k, {Ending{id, token, f}}, {}}},
                          std::chrono::nanoseconds::zero(), f.expired_before);
  if (!results) {
    return Error::Wrap("record the outcome of task \"" + id + "\"", results.error());
  }
  return static_cast<bool>(results->front().ended.front());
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
