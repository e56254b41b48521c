/*
 * Reads and changes queues from outside the servers, working directly on the Redis keys. Listings,
 * counts and history are plain commands, pipelined where several replies are needed, while moving,
 * deleting and cancelling a task go through scripts that check and change it in one step. When a
 * move or cancel script refuses, the task is read again to explain why. No state is kept between
 * calls, so results built from several reads can mix moments.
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
  // from_chars leaves n untouched when no number leads the text or it overflows, hence the initial
  // 0. Trailing text is ignored: "12x" gives 12.
  int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

int64_t ToInt(const Reply& r) {
  return r.type == Reply::Type::kInteger ? r.integer : ParseInt(r.str);
}

Error Failed(std::string_view what, const Error& cause) {
  return Error::Wrap("inspect: " + std::string(what), cause);
}

// A task from the HGETALL reply for its key: kTaskNotFound when there is no such hash,
// kUndecodableTask when the key holds something else or the fields are malformed.
Result<TaskInfo> TaskFromReply(const std::string& queue, const std::string& id,
                               const Reply& reply) {
  if (reply.type == Reply::Type::kError) {
    return Error::Wrap(kUndecodableTask, "task message cannot be decoded", Error(reply.str));
  }
  // HGETALL answers a missing key with an empty array, not an error.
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
  // SMEMBERS returns members in no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

Result<QueueStats> Inspector::Stats(const tarven::Context& ctx, const std::string& queue) {
  QueueKeys k(queue);
  // Replies come back in command order, so the indexes below must follow any change to this list.
  // Pending is a list and needs LLEN; the other states are sorted sets.
  auto r = redis_.Pipeline(ctx, {{"LLEN", k.pending},
                                 {"ZCARD", k.scheduled},
                                 {"ZCARD", k.active},
                                 {"ZCARD", k.retry},
                                 {"ZCARD", k.archived},
                                 {"ZCARD", k.completed},
                                 {"EXISTS", k.paused}});
  if (!r) return Failed("count tasks of queue \"" + queue + "\"", r.error());
  const auto& v = *r;
  return QueueStats{queue,        v[0].integer, v[1].integer, v[2].integer,
                    v[3].integer, v[4].integer, v[5].integer, v[6].integer == 1};
}

Result<std::vector<TaskInfo>> Inspector::ListTasks(const tarven::Context& ctx,
                                                   const std::string& queue, TaskState state,
                                                   int64_t offset, int64_t count) {
  // Without this, a count of 0 at offset 0 would ask ZRANGE for 0 to -1, which is the whole set.
  if (count <= 0) return std::vector<TaskInfo>{};
  QueueKeys k(queue);
  std::vector<std::string> list;
  if (state == TaskState::kPending) {  // the next to run is at the right end
    // Negative indexes count from the right end. Offset 0 and count 10 give -10 to -1, the ten
    // next to run; offset 10 gives -20 to -11.
    list = {"LRANGE", k.pending, std::to_string(-offset - count), std::to_string(-offset - 1)};
  } else {
    const std::string* set = state == TaskState::kScheduled  ? &k.scheduled
                             : state == TaskState::kActive   ? &k.active
                             : state == TaskState::kRetry    ? &k.retry
                             : state == TaskState::kArchived ? &k.archived
                                                             : &k.completed;
    // Both ends are inclusive, hence the -1: offset 20 and count 10 read 20 to 29.
    list = {"ZRANGE", *set, std::to_string(offset), std::to_string(offset + count - 1)};
  }
  auto ids = redis_.Command(ctx, list);
  if (!ids) return Failed("list tasks of queue \"" + queue + "\"", ids.error());
  // LRANGE answers left to right, so the page is reversed to put the next task to run first.
  if (state == TaskState::kPending) std::reverse(ids->elements.begin(), ids->elements.end());
  std::vector<std::vector<std::string>> reads;
  for (const auto& id : ids->elements)
    reads.push_back({"HGETALL", k.Task(id.str)});
  if (reads.empty()) return std::vector<TaskInfo>{};
  // One reply per id in the same order, which lets the loop below pair them by index. A task may
  // have been deleted or changed state since the ids were read.
  auto hashes = redis_.Pipeline(ctx, reads);
  if (!hashes) return Failed("list tasks of queue \"" + queue + "\"", hashes.error());
  std::vector<TaskInfo> tasks;
  for (size_t i = 0; i < hashes->size(); ++i) {
    const std::string& id = ids->elements[i].str;
    auto t = TaskFromReply(queue, id, (*hashes)[i]);
    if (t) {
      tasks.push_back(std::move(*t));
    } else if (t.error().Is(kUndecodableTask)) {
      // Kept as a stub so that an operator can see the broken entry and its id. The state is the
      // one asked for, as the task itself cannot supply it.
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

// Called after a script has refused, to turn the refusal into an error. The state it names is the
// one found now, which may differ from what the script saw if the task moved in between.
Status Inspector::NotFoundOrConflict(const tarven::Context& ctx, const std::string& queue,
                                     const std::string& id, std::string_view what) {
  auto t = GetTask(ctx, queue, id);
  if (!t && t.error().Is(kTaskNotFound)) return t.error();
  std::string state = t ? std::string(StateName(t->state)) : "undecodable";
  return Error(kTaskStateConflict,
               "cannot " + std::string(what) + " task \"" + id + "\": it is " + state);
}

// Shared by RunNow and Archive. The script gets every key it might need, since the task's current
// state is not known here, and the current time in milliseconds.
Status Inspector::Move(const tarven::Context& ctx, const std::string& queue, const std::string& id,
                       const std::string& target) {
  QueueKeys k(queue);
  auto r = SharedScripts().move.Run(
      redis_, ctx, {k.Task(id), k.pending, k.scheduled, k.retry, k.archived, k.notify},
      {id, target, std::to_string(UnixMillis(Clock::now()))});
  if (!r) return Failed("move task \"" + id + "\"", r.error());
  if (r->integer == 1) return tarven::Ok();
  // The target is a state name, while the message needs the verb: "pending" reads as "cannot run
  // task".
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
  // The script separates the two refusals itself, so no second read is needed: 0 is a missing
  // task, and any other value but 1 means it is active.
  if (r->integer == 0) {
    return Error(kTaskNotFound, "task \"" + id + "\" not found in queue \"" + queue + "\"");
  }
  return Error(kTaskStateConflict, "cannot delete task \"" + id + "\": it is active");
}

// Success means the script accepted the request; this call does not wait for the handler to stop.
Status Inspector::Cancel(const tarven::Context& ctx, const std::string& queue,
                         const std::string& id) {
  QueueKeys k(queue);
  auto r = SharedScripts().cancel.Run(redis_, ctx, {k.Task(id), k.active}, {id});
  if (!r) return Failed("cancel task \"" + id + "\"", r.error());
  if (r->integer == 1) return tarven::Ok();
  return NotFoundOrConflict(ctx, queue, id, "cancel");
}

// Stats tests only that the key exists, so the value is arbitrary, and pausing twice is the same
// as pausing once.
Status Inspector::Pause(const tarven::Context& ctx, const std::string& queue) {
  auto r = redis_.Command(ctx, {"SET", QueueKeys(queue).paused, "1"});
  if (!r) return Failed("pause queue \"" + queue + "\"", r.error());
  return tarven::Ok();
}

Status Inspector::Resume(const tarven::Context& ctx, const std::string& queue) {
  // DEL of a missing key is no error, so resuming a queue that is not paused succeeds.
  auto r = redis_.Command(ctx, {"DEL", QueueKeys(queue).paused});
  if (!r) return Failed("resume queue \"" + queue + "\"", r.error());
  return tarven::Ok();
}

Result<std::vector<ServerStatus>> Inspector::Servers(const tarven::Context& ctx) {
  // Scores are compared with the current time in milliseconds, so an entry whose score has passed
  // is left out even if it is still in the set.
  auto ids = redis_.Command(ctx, {"ZRANGEBYSCORE", std::string(kServersKey),
                                  std::to_string(UnixMillis(Clock::now())), "+inf"});
  if (!ids) return Failed("list servers", ids.error());
  std::vector<ServerStatus> out;
  for (const auto& id : ids->elements) {
    // One round trip per server; a failure on one of them fails the whole call.
    auto r = redis_.Pipeline(
        ctx, {{"HGETALL", ServerInfoKey(id.str)}, {"HGETALL", ServerSlotsKey(id.str)}});
    if (!r) return Failed("read server \"" + id.str + "\"", r.error());
    FieldMap info = FieldsFromReply((*r)[0]);
    if (info.empty()) continue;  // expired between the two reads
    ServerStatus s;
    s.id = id.str;
    s.host = info["host"];
    s.status = info["status"];
    s.queues_json = info["queues"];
    s.pid = static_cast<int>(ParseInt(info["pid"]));
    s.concurrency = static_cast<int>(ParseInt(info["concurrency"]));
    s.started_at = FromUnixMillis(ParseInt(info["started_at"]));
    s.heartbeat_at = FromUnixMillis(ParseInt(info["heartbeat_at"]));
    for (const auto& [slot, json] : FieldsFromReply((*r)[1])) {
      // The last argument turns exceptions off, so bad JSON yields a discarded value and costs
      // only that slot, not the listing.
      auto j = nlohmann::json::parse(json, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      s.busy_slots.push_back(SlotStatus{static_cast<int>(ParseInt(slot)), j.value("queue", ""),
                                        j.value("id", ""), j.value("type", ""),
                                        FromUnixMillis(j.value("started_at", int64_t{0}))});
    }
    // Slots are hash fields, whose order is not defined. Comparing them as numbers puts 2 before
    // 10.
    std::sort(s.busy_slots.begin(), s.busy_slots.end(),
              [](const SlotStatus& a, const SlotStatus& b) { return a.slot < b.slot; });
    out.push_back(std::move(s));
  }
  return out;
}

// Newest day first, starting with today in UTC. Zero or negative `days` gives an empty list
// without a call to Redis.
Result<std::vector<DailyStats>> Inspector::History(const tarven::Context& ctx,
                                                   const std::string& queue, int days) {
  QueueKeys k(queue);
  std::vector<DailyStats> out;
  std::vector<std::vector<std::string>> commands;
  // Read once, so that midnight passing during the loop cannot skip or repeat a day.
  const auto now = Clock::now();
  for (int d = 0; d < days; ++d) {
    const std::string day = UtcDay(now - std::chrono::days(d));
    out.push_back(DailyStats{day, 0, 0});
    commands.push_back({"GET", k.Processed(day)});
    commands.push_back({"GET", k.Failed(day)});
  }
  if (commands.empty()) return out;
  auto r = redis_.Pipeline(ctx, commands);
  if (!r) return Failed("read counters of queue \"" + queue + "\"", r.error());
  for (size_t i = 0; i < out.size(); ++i) {
    // Each day queued two commands, so the day at index 3 has its replies at 6 and 7. GET returns
    // text, which ToInt parses.
    out[i].processed = ToInt((*r)[2 * i]);
    out[i].failed = ToInt((*r)[2 * i + 1]);
  }
  return out;
}

}  // namespace taskq
