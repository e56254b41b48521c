/*
 * Turns a task's Redis hash into a TaskInfo and maps task states to and from their stored names.
 * FieldsFromReply makes a field map of the flat reply; DecodeTask then takes over the text fields,
 * parses the numbers through ReadCount and stops at the first field it cannot accept. No state is
 * kept between calls.
 */
#include "taskq/task_info.h"

#include <array>
#include <charconv>
#include <limits>
#include <tuple>

#include "taskq/keys.h"

namespace taskq {
namespace {

using tarven::Error;

// One table serves both directions, so StateName and ParseState cannot disagree. A state without a
// row here is shown as "unknown" and its name is refused when a task is decoded.
constexpr std::array<std::pair<TaskState, std::string_view>, 6> kStateNames = {{
    {TaskState::kPending, "pending"},
    {TaskState::kScheduled, "scheduled"},
    {TaskState::kActive, "active"},
    {TaskState::kRetry, "retry"},
    {TaskState::kArchived, "archived"},
    {TaskState::kCompleted, "completed"},
}};

Error Malformed(std::string_view field, std::string_view why, std::string_view value) {
  return Error::Wrap(kUndecodableTask, "task message cannot be decoded",
                     Error("field \"" + std::string(field) + "\" " + std::string(why) + ": \"" +
                           std::string(value) + "\""));
}

// Reads a non-negative integer field; absent fields keep `out` unchanged.
tarven::Status ReadCount(const FieldMap& fields, std::string_view name, int64_t max, int64_t& out) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) return tarven::Ok();
  const std::string& v = it->second;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that does not belong to the number: "12x" yields 12
  // with end before the "x", so end is checked too. An empty value sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) {
    return Malformed(name, "is not an integer", v);
  }
  if (n < 0 || n > max) return Malformed(name, "is out of range", v);
  out = n;
  return tarven::Ok();
}

struct TimeField {
  std::string_view name;
  std::optional<SysTime> TaskInfo::*member;
};

constexpr std::array<TimeField, 7> kTimeFields = {{
    {"deadline", &TaskInfo::deadline},
    {"last_failed_at", &TaskInfo::last_failed_at},
    {"enqueued_at", &TaskInfo::enqueued_at},
    {"process_at", &TaskInfo::process_at},
    {"started_at", &TaskInfo::started_at},
    {"completed_at", &TaskInfo::completed_at},
    {"archived_at", &TaskInfo::archived_at},
}};

}  // namespace

std::string_view StateName(TaskState state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "unknown";
}

std::optional<TaskState> ParseState(std::string_view name) {
  for (const auto& [s, n] : kStateNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

FieldMap FieldsFromReply(const tarven::redis::Reply& reply) {
  FieldMap fields;
  // Names and values alternate; the bound i + 1 drops a last name that has no value. An empty
  // reply gives an empty map, which DecodeTask refuses for its missing type.
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    fields[reply.elements[i].str] = reply.elements[i + 1].str;
  }
  return fields;
}

tarven::Result<TaskInfo> DecodeTask(std::string_view queue, std::string_view id,
                                    const FieldMap& fields) {
  TaskInfo t;
  t.id = id;
  t.queue = queue;
  auto type = fields.find("type");
  if (type == fields.end() || type->second.empty()) {
    return Error::Wrap(kUndecodableTask, "task message cannot be decoded",
                       Error("field \"type\" is missing"));
  }
  t.type = type->second;
  if (auto p = fields.find("payload"); p != fields.end()) t.payload = p->second;
  if (auto e = fields.find("last_error"); e != fields.end()) t.last_error = e->second;
  // Presence alone counts: a "cancel" field holding "0" or nothing still sets the flag.
  t.cancel_requested = fields.contains("cancel");
  if (auto s = fields.find("state"); s != fields.end()) {
    auto state = ParseState(s->second);
    if (!state) return Malformed("state", "is not a known state", s->second);
    t.state = *state;
  }

  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  // Small enough that a count of seconds multiplied by 1000 still fits int64_t.
  constexpr int64_t kAny = std::numeric_limits<int64_t>::max() / 1000;
  // max_retry starts from the TaskInfo default because ReadCount leaves its output alone when the
  // field is absent.
  int64_t max_retry = t.max_retry, retried = 0, timeout = 0, retention = 0;
  for (auto [name, max, out] :
       {std::tuple{"max_retry", kIntMax, &max_retry}, std::tuple{"retried", kIntMax, &retried},
        std::tuple{"timeout", kAny, &timeout}, std::tuple{"retention", kAny, &retention}}) {
    if (auto s = ReadCount(fields, name, max, *out); !s) return s.error();
  }
  t.max_retry = static_cast<int>(max_retry);
  t.retried = static_cast<int>(retried);
  t.timeout = std::chrono::seconds(timeout);
  t.retention = std::chrono::seconds(retention);

  for (const auto& f : kTimeFields) {
    int64_t ms = 0;
    if (auto s = ReadCount(fields, f.name, kAny, ms); !s) return s.error();
    // A stored 0 means unset, like an absent field; without this test it would become a time in
    // 1970.
    if (ms > 0) t.*(f.member) = FromUnixMillis(ms);
  }
  return t;
}

}  // namespace taskq
