/*
 * Answers questions about the queues and changes single tasks by hand, turning each call into
 * Redis commands or one shared script. Listings first fetch ids and then the details in a
 * pipeline, so a task or server may vanish between the two steps and is then left out. Changes run
 * as a script whose integer reply tells whether it applied; after a refused move or cancel, a
 * second read finds the reason. Pipeline replies are matched to commands by position, so the order
 * in which commands are built matters throughout.
 */
#include "taskq/inspector.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "taskq/keys.h"
#include "taskq/scripts.h"

namespace taskq {
namespace {

using tarven::Error;
using tarven::Result;
using tarven::Status;
using Reply = tarven::redis::Reply;
using Clock = std::chrono::system_clock;

// A decimal integer written by the protocol; 0 when absent or malformed (display only).
int64_t ParseInt(std::string_view s) {
  // from_chars leaves n unchanged when it finds no number or one out of range, so the initial 0 is
  // the fallback and the error code needs no check.
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Takes a count in either shape: ZCOUNT and LLEN reply with an integer, GET with the counter as
// text.
int64_t ToInt(const Reply& r) {
  return r.type == Reply::Type::kInteger ? r.integer : ParseInt(r.str);
}

// Names the operation that a Redis failure interrupted, for example "inspect: list queues", and
// wraps the cause.
Error Failed(std::string_view what, const Error& cause) {
  return Error::Wrap("inspect: " + std::string(what), cause);
}

// A task from the HGETALL reply for its key: kTaskNotFound when there is no such hash,
// kUndecodableTask when the key holds something else or the fields are malformed.
Result<TaskInfo> TaskFromReply(const std::string& queue, const std::string& id,
                               const Reply& reply) {
  // HGETALL on a key of another type replies WRONGTYPE. This test must come before the one for no
  // elements, or such a key could pass for a missing task.
  if (reply.type == Reply::Type::kError) {
    return Error::Wrap(kUndecodableTask, "task message cannot be decoded", Error(reply.str));
  }
  // Redis answers HGETALL on an absent key with an empty array and never stores a hash without
  // fields, so empty means missing.
  if (reply.elements.empty()) {
    return Error(kTaskNotFound, "task \"" + id + "\" not found in queue \"" + queue + "\"");
  }
  return DecodeTask(queue, id, FieldsFromReply(reply));
}

}  // namespace

Result<std::vector<std::string>> Inspector::Queues(const tarven::Context& ctx) {
  auto r = redis_.Command(ctx, {"SMEMBERS", std::string(kQueuesKey)});
  if (!r) return Failed("list queues", r.error());
  std::vector<std::string> names;
  for (auto& e : r->elements)
    names.push_back(std::move(e.str));
  // SMEMBERS returns its members in no fixed order; sorting keeps the listing the same from call
  // to call.
  std::sort(names.begin(), names.end());
  return names;
}

Result<QueueStats> Inspector::Stats(const tarven::Context& ctx, const std::string& queue) {
  QueueKeys k(queue);
  // The replies are read by index below, so these commands must stay in the order of the fields of
  // QueueStats: v[0] is pending, v[5] completed, v[6] the pause key.
  auto r = redis_.Pipeline(ctx, {{"LLEN", k.pending},
                                 {"ZCARD", k.scheduled},
                                 {"ZCARD", k.active},
                                 {"ZCARD", k.retry},
                                 {"ZCARD", k.archived},
                                 {"ZCARD", k.completed},
                                 {"EXISTS", k.paused}});
  if (!r) return Failed("count tasks of queue \"" + queue + "\"", r.error());
  const auto& v = *r;
  QueueStats stats{queue,        v[0].integer,      v[1].integer,
                   v[2].integer, v[3].integer,      v[4].integer,
                   v[5].integer, v[6].integer == 1, {}};
  // This is a further round trip, so the limits may reflect a slightly later moment than the
  // counts above.
  auto limits = Limits(ctx, k);
  if (!limits) return limits.error();
  stats.limits = std::move(*limits);
  // Tasks waiting for a place of their type sit in lists of their own, not in the pending list: 5
  // pending and waiting lists of 2 and 3 give 10.
  for (const auto& l : stats.limits)
    stats.pending += l.waiting;
  return stats;
}

Result<std::vector<TypeLimitUse>> Inspector::Limits(const tarven::Context& ctx,
                                                    const QueueKeys& k) {
  auto r = redis_.Command(ctx, {"HGETALL", k.limits});
  if (!r) return Failed("read the limits of queue \"" + k.queue + "\"", r.error());
  std::vector<TypeLimitUse> out;
  std::vector<std::vector<std::string>> counts;
  const std::string now = std::to_string(UnixMillis(Clock::now()));
  // HGETALL replies with a flat array of field, value, field, value. The test on i + 1 keeps an
  // odd length from reading past the end.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    const std::string& type = r->elements[i].str;
    out.push_back(TypeLimitUse{type, ParseInt(r->elements[i + 1].str), 0, 0});
    // Only members scored now or later count, so a place whose time has passed no longer shows as
    // held.
    counts.push_back({"ZCOUNT", k.Running(type), now, "+inf"});
    counts.push_back({"LLEN", k.Waiting(type)});
  }
  // Without limits there is nothing to count, and no empty pipeline is sent.
  if (out.empty()) return out;
  auto c = redis_.Pipeline(ctx, counts);
  if (!c) return Failed("count the places of queue \"" + k.queue + "\"", c.error());
  // Each type queued two commands, so the third type (i = 2) has its replies at 4 and 5.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].running = ToInt((*c)[2 * i]);
    out[i].waiting = ToInt((*c)[2 * i + 1]);
  }
  // Sort only after the replies are assigned, since they follow the order of the hash. PendingIds
  // also relies on this order to walk the waiting lists the same way on each call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  return out;
}

// Treats the pending list and then each waiting list as one long sequence and cuts the page out of
// it. With 3 pending and 4 waiting tasks, offset 2 and count 3 take one id from the first list and
// two from the second. The lengths are read one list at a time, so tasks that move meanwhile can
// shift the page.
Result<std::vector<std::string>> Inspector::PendingIds(const tarven::Context& ctx,
                                                       const QueueKeys& k, int64_t offset,
                                                       int64_t count) {
  auto limits = Limits(ctx, k);
  if (!limits) return limits.error();
  std::vector<std::string> lists = {k.pending};
  for (const auto& l : *limits)
    lists.push_back(k.Waiting(l.type));
  std::vector<std::string> ids;
  for (const std::string& list : lists) {
    if (count <= 0) break;
    auto len = redis_.Command(ctx, {"LLEN", list});
    if (!len) return Failed("list pending tasks of queue \"" + k.queue + "\"", len.error());
    // The page starts beyond this list, so skip it and carry over the rest: offset 5 against a
    // list of 3 becomes offset 2 in the next one.
    if (offset >= len->integer) {
      offset -= len->integer;
      continue;
    }
    // The next to run is at the right end.
    auto r = redis_.Command(
        ctx, {"LRANGE", list, std::to_string(-offset - count), std::to_string(-offset - 1)});
    if (!r) return Failed("list pending tasks of queue \"" + k.queue + "\"", r.error());
    // LRANGE returns elements from left to right, so walk them backwards. Offset 0 and count 2
    // read the range -2 to -1, and the element at -1 comes out first.
    for (auto it = r->elements.rbegin(); it != r->elements.rend(); ++it)
      ids.push_back(std::move(it->str));
    // A list may hold fewer ids than asked for; the remainder is taken from the start of the next
    // list, hence the offset of 0.
    count -= static_cast<int64_t>(r->elements.size());
    offset = 0;
  }
  return ids;
}

Result<std::vector<TaskInfo>> Inspector::ListTasks(const tarven::Context& ctx,
                                                   const std::string& queue, TaskState state,
                                                   int64_t offset, int64_t count) {
  // A count of 0 would make the end of ZRANGE offset - 1, which at offset 0 is -1, and Redis takes
  // that as the last element and returns the whole set.
  if (count <= 0) return std::vector<TaskInfo>{};
  QueueKeys k(queue);
  std::vector<std::string> ids;
  if (state == TaskState::kPending) {
    auto pending = PendingIds(ctx, k, offset, count);
    if (!pending) return pending.error();
    ids = std::move(*pending);
  } else {
    // A state not named here reads the completed set, so a new sorted state needs its own branch.
    const std::string* set = state == TaskState::kScheduled  ? &k.scheduled
                             : state == TaskState::kActive   ? &k.active
                             : state == TaskState::kRetry    ? &k.retry
                             : state == TaskState::kArchived ? &k.archived
                                                             : &k.completed;
    // Both bounds of ZRANGE are inclusive: offset 20 and count 10 read 20 to 29.
    auto r = redis_.Command(
        ctx, {"ZRANGE", *set, std::to_string(offset), std::to_string(offset + count - 1)});
    if (!r) return Failed("list tasks of queue \"" + queue + "\"", r.error());
    for (auto& e : r->elements)
      ids.push_back(std::move(e.str));
  }
  std::vector<std::vector<std::string>> reads;
  for (const auto& id : ids)
    reads.push_back({"HGETALL", k.Task(id)});
  if (reads.empty()) return std::vector<TaskInfo>{};
  auto hashes = redis_.Pipeline(ctx, reads);
  if (!hashes) return Failed("list tasks of queue \"" + queue + "\"", hashes.error());
  std::vector<TaskInfo> tasks;
  // One reply per id, in the same order, so index i pairs a hash with its id.
  for (size_t i = 0; i < hashes->size(); ++i) {
    const std::string& id = ids[i];
    auto t = TaskFromReply(queue, id, (*hashes)[i]);
    if (t) {
      tasks.push_back(std::move(*t));
    } else if (t.error().Is(kUndecodableTask)) {
      // Keep the damaged task in the listing so that its id is at hand. The fields not set here
      // stay at their defaults.
      TaskInfo bad;
      bad.id = id;
      bad.queue = queue;
      bad.state = state;
      bad.last_error = t.error().message();
      tasks.push_back(std::move(bad));
    }  // else deleted since it was listed
  }
  return tasks;
}

Result<TaskInfo> Inspector::GetTask(const tarven::Context& ctx, const std::string& queue,
                                    const std::string& id) {
  // A pipeline returns a WRONGTYPE reply in place, as ListTasks sees it.
  auto r = redis_.Pipeline(ctx, {{"HGETALL", QueueKeys(queue).Task(id)}});
  if (!r) return Failed("read task \"" + id + "\"", r.error());
  return TaskFromReply(queue, id, r->front());
}

// Turns a script's bare refusal into a reason. It reads the task afresh after the script has run,
// so the state it names can be newer than the one that caused the refusal.
Status Inspector::NotFoundOrConflict(const tarven::Context& ctx, const std::string& queue,
                                     const std::string& id, std::string_view what) {
  auto t = GetTask(ctx, queue, id);
  if (!t && t.error().Is(kTaskNotFound)) return t.error();
  std::string state = t ? std::string(StateName(t->state)) : "undecodable";
  return Error(kTaskStateConflict,
               "cannot " + std::string(what) + " task \"" + id + "\": it is " + state);
}

Status Inspector::Move(const tarven::Context& ctx, const std::string& queue, const std::string& id,
                       const std::string& target) {
  QueueKeys k(queue);
  // The script gets each place the task may be in or go to. All the keys carry the queue's hash
  // tag, as Redis Cluster requires of the keys of one script.
  auto r = SharedScripts().move.Run(
      redis_, ctx, {k.Task(id), k.pending, k.scheduled, k.retry, k.archived, k.notify},
      {id, target, std::to_string(UnixMillis(Clock::now()))});
  if (!r) return Failed("move task \"" + id + "\"", r.error());
  if (r->integer == 1) return tarven::Ok();
  // Any target other than "pending" is worded as archiving, so a further target would need its own
  // verb here.
  return NotFoundOrConflict(ctx, queue, id, target == "pending" ? "run" : "archive");
}

Status Inspector::RunNow(const tarven::Context& ctx, const std::string& queue,
                         const std::string& id) {
  return Move(ctx, queue, id, "pending");
}

Status Inspector::Archive(const tarven::Context& ctx, const std::string& queue,
                          const std::string& id) {
  return Move(ctx, queue, id, "archived");
}

Status Inspector::Delete(const tarven::Context& ctx, const std::string& queue,
                         const std::string& id) {
  QueueKeys k(queue);
  auto r = SharedScripts().remove.Run(
      redis_, ctx, {k.Task(id), k.pending, k.scheduled, k.retry, k.archived, k.completed, k.active},
      {id});
  if (!r) return Failed("delete task \"" + id + "\"", r.error());
  if (r->integer == 1) return tarven::Ok();
  // This script tells a missing task (0) from an active one, so no second read is needed as in
  // Move and Cancel.
  if (r->integer == 0) {
    return Error(kTaskNotFound, "task \"" + id + "\" not found in queue \"" + queue + "\"");
  }
  return Error(kTaskStateConflict, "cannot delete task \"" + id + "\": it is active");
}

Status Inspector::Cancel(const tarven::Context& ctx, const std::string& queue,
                         const std::string& id) {
  QueueKeys k(queue);
  // Success means that the request was accepted, not that the handler has already returned.
  auto r = SharedScripts().cancel.Run(redis_, ctx, {k.Task(id), k.active}, {id});
  if (!r) return Failed("cancel task \"" + id + "\"", r.error());
  if (r->integer == 1) return tarven::Ok();
  return NotFoundOrConflict(ctx, queue, id, "cancel");
}

// The existence of the key is the switch, which Stats tests with EXISTS; the value is not looked
// at there. The key has no expiry, so the pause lasts until Resume deletes it.
Status Inspector::Pause(const tarven::Context& ctx, const std::string& queue) {
  auto r = redis_.Command(ctx, {"SET", QueueKeys(queue).paused, "1"});
  if (!r) return Failed("pause queue \"" + queue + "\"", r.error());
  return tarven::Ok();
}

// DEL on an absent key is no error, so resuming a queue that is not paused succeeds too.
Status Inspector::Resume(const tarven::Context& ctx, const std::string& queue) {
  auto r = redis_.Command(ctx, {"DEL", QueueKeys(queue).paused});
  if (!r) return Failed("resume queue \"" + queue + "\"", r.error());
  return tarven::Ok();
}

// The server's hash and slots: the tagged keys, or those of a server from before the tag.
Result<std::vector<tarven::redis::Reply>> Inspector::ReadServer(const tarven::Context& ctx,
                                                                const std::string& id) {
  auto r = redis_.Pipeline(ctx, {{"HGETALL", ServerInfoKey(id)}, {"HGETALL", ServerSlotsKey(id)}});
  // An empty info hash means that the tagged keys are absent or expired, so the older names are
  // tried. Either way the info hash is reply 0 and the slots reply 1, as Servers expects.
  if (!r || !(*r)[0].elements.empty()) return r;
  return redis_.PipelineBySlot(  // two slots: such a server ran on one Redis, but look anyway
      ctx, {{"HGETALL", UntaggedServerInfoKey(id)}, {"HGETALL", UntaggedServerSlotsKey(id)}});
}

Result<std::vector<ServerStatus>> Inspector::Servers(const tarven::Context& ctx) {
  // Scores are heartbeat expiry times, so the range from now upwards leaves out servers whose
  // heartbeat has run out.
  auto ids = redis_.Command(ctx, {"ZRANGEBYSCORE", std::string(kServersKey),
                                  std::to_string(UnixMillis(Clock::now())), "+inf"});
  if (!ids) return Failed("list servers", ids.error());
  std::vector<ServerStatus> out;
  for (const auto& id : ids->elements) {
    auto r = ReadServer(ctx, id.str);
    if (!r) return Failed("read server \"" + id.str + "\"", r.error());
    FieldMap info = FieldsFromReply((*r)[0]);
    if (info.empty()) continue;  // expired between the two reads
    ServerStatus s;
    s.id = id.str;
    // A field missing from the hash reads as empty: Heartbeat writes no "limits" field for a
    // server without limits, which leaves limits_json empty.
    s.host = info["host"];
    s.status = info["status"];
    s.queues_json = info["queues"];
    s.limits_json = info["limits"];
    s.pid = static_cast<int>(ParseInt(info["pid"]));
    s.concurrency = static_cast<int>(ParseInt(info["concurrency"]));
    s.started_at = FromUnixMillis(ParseInt(info["started_at"]));
    s.heartbeat_at = FromUnixMillis(ParseInt(info["heartbeat_at"]));
    for (const auto& [slot, json] : FieldsFromReply((*r)[1])) {
      // The false argument turns off parse exceptions; text that is not JSON gives a discarded
      // value, and only that slot is skipped.
      auto j = nlohmann::json::parse(json, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      s.busy_slots.push_back(SlotStatus{static_cast<int>(ParseInt(slot)), j.value("queue", ""),
                                        j.value("id", ""), j.value("type", ""),
                                        FromUnixMillis(j.value("started_at", int64_t{0}))});
    }
    // Order by number, since as text slot "10" would come before "2".
    std::sort(s.busy_slots.begin(), s.busy_slots.end(),
              [](const SlotStatus& a, const SlotStatus& b) { return a.slot < b.slot; });
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<DailyStats>> Inspector::History(const tarven::Context& ctx,
                                                   const std::string& queue, int days) {
  QueueKeys k(queue);
  std::vector<DailyStats> out;
  std::vector<std::vector<std::string>> commands;
  // Read the clock once, so that the days stay consecutive even if midnight UTC passes during the
  // loop.
  const auto now = Clock::now();
  for (int d = 0; d < days; ++d) {
    const std::string day = UtcDay(now - std::chrono::days(d));
    out.push_back(DailyStats{day, 0, 0});
    commands.push_back({"GET", k.Processed(day)});
    commands.push_back({"GET", k.Failed(day)});
  }
  // Zero or negative days queue no commands and give an empty history.
  if (commands.empty()) return out;
  auto r = redis_.Pipeline(ctx, commands);
  if (!r) return Failed("read counters of queue \"" + queue + "\"", r.error());
  // Day i has its processed count at 2i and its failed count at 2i + 1.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].processed = ToInt((*r)[2 * i]);
    out[i].failed = ToInt((*r)[2 * i + 1]);
  }
  return out;
}

}  // namespace taskq
