/*
 * Shows tasks, queues and servers in two forms: JSON values that PrintJson writes, and aligned
 * text for people. Small helpers settle how absent values look: an unset time is null in JSON and
 * "-" in text, and a zero duration is 0 in JSON and "none" in text. Tables are filled completely
 * before they are printed, since a column is as wide as its widest cell. No function here reports
 * an error, so stored JSON that cannot be parsed becomes null in the JSON output.
 */
#include "render.h"

#include <utility>

#include "common/duration.h"
#include "table.h"
#include "time_text.h"

namespace tarven::queue_cli {
namespace {

using nlohmann::json;
using taskq::TaskInfo;
using taskq::TaskState;

json TimeJson(const std::optional<SysTime>& t) {
  return t ? json(FormatRfc3339(*t)) : json(nullptr);
}

std::string TimeText(const std::optional<SysTime>& t) {
  return t ? FormatRfc3339(*t) : "-";
}

std::string SecondsText(std::chrono::seconds s) {
  return s.count() == 0 ? "none" : FormatDuration(s);
}

// The time that matters most for a task in `state`, and its column header.
std::pair<std::string, std::optional<SysTime> TaskInfo::*> TimeColumn(TaskState state) {
  // The result pairs a header with a pointer to the TaskInfo member to read, so header and value
  // cannot drift apart. There is no default label: pending tasks leave the switch and take the
  // return after it, which also covers a value outside the enumerators.
  switch (state) {
    case TaskState::kScheduled:
    case TaskState::kRetry:
      return {"PROCESS_AT", &TaskInfo::process_at};
    case TaskState::kActive:
      return {"STARTED_AT", &TaskInfo::started_at};
    case TaskState::kArchived:
      return {"ARCHIVED_AT", &TaskInfo::archived_at};
    case TaskState::kCompleted:
      return {"COMPLETED_AT", &TaskInfo::completed_at};
    case TaskState::kPending:
      break;
  }
  return {"ENQUEUED_AT", &TaskInfo::enqueued_at};
}

}  // namespace

// Writes the same keys whatever the state, so a script need not test for them. The payload stays a
// string and is not nested as JSON: {"a":1} appears as "{\"a\":1}".
json TaskJson(const TaskInfo& t) {
  return json{{"id", t.id},
              {"queue", t.queue},
              {"type", t.type},
              {"payload", t.payload},
              {"state", taskq::StateName(t.state)},
              {"max_retry", t.max_retry},
              {"retried", t.retried},
              {"timeout_seconds", t.timeout.count()},
              {"deadline", TimeJson(t.deadline)},
              {"retention_seconds", t.retention.count()},
              {"last_error", t.last_error},
              {"enqueued_at", TimeJson(t.enqueued_at)},
              {"process_at", TimeJson(t.process_at)},
              {"started_at", TimeJson(t.started_at)},
              {"last_failed_at", TimeJson(t.last_failed_at)},
              {"completed_at", TimeJson(t.completed_at)},
              {"archived_at", TimeJson(t.archived_at)},
              {"cancel_requested", t.cancel_requested}};
}

json QueueJson(const taskq::QueueStats& s) {
  json limits = json::array();
  for (const auto& l : s.limits) {
    // The inner braces make a JSON object, not an array, because each element is a pair whose
    // first item is a string.
    limits.push_back(
        json{{"type", l.type}, {"limit", l.limit}, {"running", l.running}, {"waiting", l.waiting}});
  }
  return json{{"queue", s.queue},         {"paused", s.paused},       {"pending", s.pending},
              {"scheduled", s.scheduled}, {"retry", s.retry},         {"active", s.active},
              {"archived", s.archived},   {"completed", s.completed}, {"limits", limits}};
}

json ServerJson(const taskq::ServerStatus& s) {
  json slots = json::array();
  for (const auto& slot : s.busy_slots) {
    slots.push_back(json{{"slot", slot.slot},
                         {"queue", slot.queue},
                         {"id", slot.id},
                         {"type", slot.type},
                         {"started_at", FormatRfc3339(slot.started_at)}});
  }
  // The last argument turns exceptions off, so bad text yields a discarded value. That value must
  // be replaced before output, because dump() would write it as "<discarded>", which is not JSON.
  json queues = json::parse(s.queues_json, nullptr, false);
  if (queues.is_discarded()) queues = nullptr;
  // Empty limits text becomes an empty object, while unreadable text becomes null, so a script can
  // tell the two apart.
  json limits = json::parse(s.limits_json.empty() ? "{}" : s.limits_json, nullptr, false);
  if (limits.is_discarded()) limits = nullptr;
  return json{{"id", s.id},
              {"host", s.host},
              {"pid", s.pid},
              {"status", s.status},
              {"concurrency", s.concurrency},
              {"queues", queues},
              {"limits", limits},
              {"started_at", FormatRfc3339(s.started_at)},
              {"heartbeat_at", FormatRfc3339(s.heartbeat_at)},
              {"slots", slots}};
}

void PrintJson(std::ostream& out, const json& value) {
  // Indents by two and leaves non-ASCII characters unescaped. The replace handler matters because
  // the default one throws on invalid UTF-8, which a payload or an error text may contain.
  out << value.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

void PrintTask(std::ostream& out, const TaskInfo& t) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"id", t.id},
      {"queue", t.queue},
      {"type", t.type},
      {"state", std::string(taskq::StateName(t.state)) +
                    (t.cancel_requested ? " (cancellation requested)" : "")},
      {"payload", t.payload},
      {"max_retry", std::to_string(t.max_retry)},
      {"retried", std::to_string(t.retried)},
      {"timeout", SecondsText(t.timeout)},
      {"deadline", TimeText(t.deadline)},
      {"retention", SecondsText(t.retention)},
      {"last_error", t.last_error.empty() ? "-" : t.last_error},
      {"enqueued_at", TimeText(t.enqueued_at)},
      {"process_at", TimeText(t.process_at)},
      {"started_at", TimeText(t.started_at)},
      {"last_failed_at", TimeText(t.last_failed_at)},
      {"completed_at", TimeText(t.completed_at)},
      {"archived_at", TimeText(t.archived_at)},
  };
  for (const auto& [name, value] : lines) {
    // Pads so that values start in column 18: "id" gets 14 spaces and "last_failed_at" gets 2. A
    // name longer than 16 characters would wrap the unsigned subtraction, so widen the 16 before
    // adding one. Values are written in full, line breaks included, unlike in the tables.
    out << name << ':' << std::string(16 - name.size(), ' ') << value << '\n';
  }
}

void PrintTaskList(std::ostream& out, TaskState state, const std::vector<TaskInfo>& tasks) {
  const auto [time_header, time_field] = TimeColumn(state);
  Table table({"ID", "TYPE", "PAYLOAD", "RETRIED", time_header, "LAST_ERROR"});
  for (const auto& t : tasks) {
    // The id is not shortened, so it can be copied into another command. RETRIED reads "2/25" for
    // a task retried twice out of 25 allowed retries.
    table.AddRow({t.id, Cell(t.type), Cell(t.payload),
                  std::to_string(t.retried) + "/" + std::to_string(t.max_retry),
                  TimeText(t.*time_field), Cell(t.last_error, 60)});
  }
  table.Print(out);
}

void PrintQueues(std::ostream& out, const std::vector<taskq::QueueStats>& queues) {
  Table table(
      {"QUEUE", "PAUSED", "PENDING", "SCHEDULED", "RETRY", "ACTIVE", "ARCHIVED", "COMPLETED"});
  Table limits({"QUEUE", "TYPE", "LIMIT", "RUNNING", "WAITING"});
  // Set once a queue has a limit, so that the second table is left out instead of being printed
  // with a header alone.
  bool limited = false;
  for (const auto& q : queues) {
    table.AddRow({q.queue, q.paused ? "yes" : "no", std::to_string(q.pending),
                  std::to_string(q.scheduled), std::to_string(q.retry), std::to_string(q.active),
                  std::to_string(q.archived), std::to_string(q.completed)});
    for (const auto& l : q.limits) {
      limits.AddRow({q.queue, l.type, std::to_string(l.limit), std::to_string(l.running),
                     std::to_string(l.waiting)});
      limited = true;
    }
  }
  table.Print(out);
  if (limited) {
    out << "\nconcurrency limits (WAITING tasks are counted as PENDING):\n";
    limits.Print(out);
  }
}

void PrintServers(std::ostream& out, const std::vector<taskq::ServerStatus>& servers) {
  Table table(
      {"ID", "HOST", "PID", "STATUS", "BUSY", "QUEUES", "LIMITS", "STARTED_AT", "HEARTBEAT_AT"});
  Table slots({"SERVER", "SLOT", "QUEUE", "TASK", "TYPE", "STARTED_AT"});
  bool slots_used = false;
  for (const auto& s : servers) {
    // BUSY shows occupied slots out of the total, for example "3/10". The queue and limit texts
    // are the stored JSON, cut to 60 characters without being parsed.
    table.AddRow({s.id, s.host, std::to_string(s.pid), s.status,
                  std::to_string(s.busy_slots.size()) + "/" + std::to_string(s.concurrency),
                  Cell(s.queues_json, 60), s.limits_json.empty() ? "-" : Cell(s.limits_json, 60),
                  FormatRfc3339(s.started_at), FormatRfc3339(s.heartbeat_at)});
    // Stays true once one server has a busy slot, so idle servers later in the list do not hide
    // the slot table.
    slots_used = slots_used || !s.busy_slots.empty();
    for (const auto& slot : s.busy_slots) {
      slots.AddRow({s.id, std::to_string(slot.slot), slot.queue, slot.id, slot.type,
                    FormatRfc3339(slot.started_at)});
    }
  }
  table.Print(out);
  if (slots_used) {
    out << '\n';
    slots.Print(out);
  }
}

}  // namespace tarven::queue_cli
