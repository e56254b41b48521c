/*
 * Answers the console's requests with JSON: it validates the query or body, calls the task
 * inspector or the import job store under a deadline, and turns the result into a response. Bad
 * input gets 400 before any backend call. Reads report a backend failure as 503 or 504, with no
 * partial results. Actions all end in Acted, which logs the outcome and adds 404 and 409 for
 * errors about the task itself.
 */
#include "admin/console_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace tarven::admin {
namespace {

using nlohmann::json;

// Bounds the rows that one request can ask for; a larger size is refused, not clamped.
constexpr int kMaxPageSize = 200;
constexpr int kMaxHistoryDays = 90;

// The library's default handler would throw on such bytes. An indent of -1 writes everything on
// one compact line.
std::string Dump(const json& value) {
  // Payloads are arbitrary bytes: invalid UTF-8 is shown as U+FFFD rather than refused.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An absent time becomes null rather than a missing key, so the objects keep the same set of
// fields.
json OptionalMillis(const std::optional<taskq::SysTime>& t) {
  return t ? json(Millis(*t)) : json(nullptr);
}

// For times that are already in milliseconds; they go out unconverted.
json OptionalMillis(const std::optional<uint64_t>& ms) {
  return ms ? json(*ms) : json(nullptr);
}

// A whole number query parameter within [low, high]; `fallback` when absent; none when invalid.
std::optional<int64_t> IntParam(const HttpRequest& request, std::string_view name, int64_t fallback,
                                int64_t low, int64_t high) {
  const std::string text = request.Query(name);
  // An empty value counts as absent, so "?page=" gives the fallback. The fallback is not checked
  // against the range, which Items relies on.
  if (text.empty()) return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" stops early and is invalid, as are "+5", " 5" and a
  // number too large for int64_t. ec has to be tested too, because an overflowing number is still
  // read to its end.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

struct Paging {
  int64_t page = 1, size = 20;
  // Pages count from 1: page 3 of size 20 starts at offset 40. With the limits in PagingOf the
  // product stays below 200 million, so it cannot overflow.
  int64_t offset() const { return (page - 1) * size; }
};

// An invalid page or size voids the whole paging, and the callers answer 400. `default_size`
// applies only when the request gives no size.
std::optional<Paging> PagingOf(const HttpRequest& request, int64_t default_size) {
  auto page = IntParam(request, "page", 1, 1, 1'000'000);
  auto size = IntParam(request, "size", default_size, 1, kMaxPageSize);
  if (!page || !size) return std::nullopt;
  return Paging{*page, *size};
}

// There is no default kind: an absent or unknown one gives none, which the callers answer with
// 400.
std::optional<JobKind> KindOf(const HttpRequest& request) {
  const std::string kind = request.Query("kind");
  if (kind == "card") return JobKind::kCard;
  if (kind == "device") return JobKind::kDevice;
  return std::nullopt;
}

// A failure of Redis or PostgreSQL: 503, or 504 when the deadline was the limit.
HttpResponse BackendError(const Error& error) {
  // The error's message goes to the client as it is.
  return ErrorResponse(error.Is(kContextDeadlineExceeded) ? 504 : 503, error.message());
}

json TaskJson(const taskq::TaskInfo& t) {
  return {{"id", t.id},
          {"queue", t.queue},
          {"type", t.type},
          {"payload", t.payload},
          {"state", taskq::StateName(t.state)},
          {"retried", t.retried},
          {"max_retry", t.max_retry},
          {"last_error", t.last_error},
          {"last_failed_at", OptionalMillis(t.last_failed_at)},
          {"enqueued_at", OptionalMillis(t.enqueued_at)},
          {"process_at", OptionalMillis(t.process_at)},
          {"started_at", OptionalMillis(t.started_at)},
          {"completed_at", OptionalMillis(t.completed_at)},
          {"archived_at", OptionalMillis(t.archived_at)},
          {"cancel_requested", t.cancel_requested}};
}

// Gives the total for paging through one state. It comes from the queue's statistics, because the
// listed tasks are only a single page.
int64_t CountOf(const taskq::QueueStats& s, taskq::TaskState state) {
  switch (state) {
    case taskq::TaskState::kPending:
      return s.pending;
    case taskq::TaskState::kScheduled:
      return s.scheduled;
    case taskq::TaskState::kActive:
      return s.active;
    case taskq::TaskState::kRetry:
      return s.retry;
    case taskq::TaskState::kArchived:
      return s.archived;
    case taskq::TaskState::kCompleted:
      return s.completed;
  }
  return 0;
}

json JobJson(const ImportJob& j) {
  return {{"id", j.id},
          {"task_no", j.task_no},
          {"batch_no", j.batch_no},
          {"file_name", j.file_name},
          {"status", j.status},
          {"total_count", j.total_count},
          {"success_count", j.success_count},
          {"skip_count", j.skip_count},
          {"fail_count", j.fail_count},
          {"error_message", j.error_message},
          {"created_at", OptionalMillis(j.created_at_ms)},
          {"started_at", OptionalMillis(j.started_at_ms)},
          {"completed_at", OptionalMillis(j.completed_at_ms)}};
}

// A server's queue table (JSON written by the server itself); null when it is not JSON.
json QueuesOf(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value instead of throwing. Valid text
  // is nested in the response as JSON, not as an escaped string.
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

// The fields of an action's JSON body; none when the body is not such an object.
std::optional<std::pair<std::string, std::string>> QueueAndId(const std::string& body,
                                                              bool needs_id) {
  const json parsed = json::parse(body, nullptr, false);
  // Covers malformed JSON as well, since a discarded value is not an object. The lookups below
  // need an object.
  if (!parsed.is_object()) return std::nullopt;
  const auto queue = parsed.find("queue");
  const auto id = parsed.find("id");
  // The order matters: the type is tested before get<std::string>(), which throws on a number or
  // null.
  if (queue == parsed.end() || !queue->is_string() || queue->get<std::string>().empty()) {
    return std::nullopt;
  }
  // Queue actions stop here, so an id in their body is ignored, whatever its type.
  if (!needs_id) return std::make_pair(queue->get<std::string>(), std::string());
  if (id == parsed.end() || !id->is_string() || id->get<std::string>().empty()) {
    return std::nullopt;
  }
  return std::make_pair(queue->get<std::string>(), id->get<std::string>());
}

}  // namespace

// `body` must already be serialized JSON; it is sent unchanged.
HttpResponse JsonResponse(int status, const std::string& body) {
  return HttpResponse{status, "application/json", body, {}};
}

HttpResponse ErrorResponse(int status, std::string_view message) {
  // The nested braces make an object with one key, because the library reads a list of pairs that
  // start with a string as an object. Dump escapes quotes in the message.
  return JsonResponse(status, Dump({{"error", message}}));
}

// The deadline starts running when the context is made, so each request needs a fresh one.
Context ConsoleApi::BackendContext() const {
  return Context::Background().WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(backend_timeout_));
}

HttpResponse ConsoleApi::Queues(const HttpRequest&) const {
  // One context serves all the calls below, so the timeout bounds the whole request: with 5
  // queues, the listing and the 5 Stats calls share it.
  const Context ctx = BackendContext();
  auto names = inspector_.Queues(ctx);
  if (!names.ok()) return BackendError(names.error());
  // Starts as an array so that no queues gives []; a default json value would be written as null.
  json out = json::array();
  for (const std::string& name : *names) {
    auto s = inspector_.Stats(ctx, name);
    if (!s.ok()) return BackendError(s.error());
    out.push_back({{"queue", s->queue},
                   {"pending", s->pending},
                   {"scheduled", s->scheduled},
                   {"active", s->active},
                   {"retry", s->retry},
                   {"archived", s->archived},
                   {"completed", s->completed},
                   {"paused", s->paused}});
  }
  return JsonResponse(200, Dump({{"queues", out}}));
}

HttpResponse ConsoleApi::Tasks(const HttpRequest& request) const {
  const std::string queue = request.Query("queue");
  const std::optional<taskq::TaskState> state = taskq::ParseState(request.Query("state"));
  const std::optional<Paging> paging = PagingOf(request, 20);
  // Tested before the optionals are dereferenced and before any backend call.
  if (queue.empty() || !state || !paging) {
    return ErrorResponse(400, "queue, a valid state and a valid page are required");
  }
  const Context ctx = BackendContext();
  // The total and the page come from two separate calls, so they can disagree when tasks change
  // state in between.
  auto stats = inspector_.Stats(ctx, queue);
  if (!stats.ok()) return BackendError(stats.error());
  auto tasks = inspector_.ListTasks(ctx, queue, *state, paging->offset(), paging->size);
  if (!tasks.ok()) return BackendError(tasks.error());
  json list = json::array();
  for (const taskq::TaskInfo& t : *tasks)
    list.push_back(TaskJson(t));
  return JsonResponse(200, Dump({{"queue", queue},
                                 {"state", taskq::StateName(*state)},
                                 {"total", CountOf(*stats, *state)},
                                 {"page", paging->page},
                                 {"size", paging->size},
                                 {"tasks", list}}));
}

HttpResponse ConsoleApi::Servers(const HttpRequest&) const {
  auto servers = inspector_.Servers(BackendContext());
  if (!servers.ok()) return BackendError(servers.error());
  json out = json::array();
  for (const taskq::ServerStatus& s : *servers) {
    // Made anew for each server; an idle one reports an empty array.
    json slots = json::array();
    for (const taskq::SlotStatus& slot : s.busy_slots) {
      slots.push_back({{"slot", slot.slot},
                       {"queue", slot.queue},
                       {"id", slot.id},
                       {"type", slot.type},
                       {"started_at", Millis(slot.started_at)}});
    }
    out.push_back({{"id", s.id},
                   {"host", s.host},
                   {"pid", s.pid},
                   {"status", s.status},
                   {"concurrency", s.concurrency},
                   {"queues", QueuesOf(s.queues_json)},
                   {"started_at", Millis(s.started_at)},
                   {"heartbeat_at", Millis(s.heartbeat_at)},
                   {"busy_slots", slots}});
  }
  return JsonResponse(200, Dump({{"servers", out}}));
}

HttpResponse ConsoleApi::History(const HttpRequest& request) const {
  const std::optional<int64_t> days = IntParam(request, "days", 14, 1, kMaxHistoryDays);
  if (!days) return ErrorResponse(400, "days must be 1 to 90");
  const Context ctx = BackendContext();
  auto names = inspector_.Queues(ctx);
  if (!names.ok()) return BackendError(names.error());
  // An object keyed by queue name, unlike the array that Queues returns; without any queue it is
  // {}.
  json out = json::object();
  for (const std::string& name : *names) {
    // The cast loses nothing, as IntParam has limited the days to 1 to 90.
    auto history = inspector_.History(ctx, name, static_cast<int>(*days));
    if (!history.ok()) return BackendError(history.error());
    json per_day = json::array();
    for (const taskq::DailyStats& d : *history)
      per_day.push_back({{"day", d.day}, {"processed", d.processed}, {"failed", d.failed}});
    out[name] = per_day;
  }
  return JsonResponse(200, Dump({{"days", *days}, {"queues", out}}));
}

HttpResponse ConsoleApi::Jobs(const HttpRequest& request) const {
  const std::optional<JobKind> kind = KindOf(request);
  // An absent status reaches the query as 0, the same as an explicit "status=0".
  const std::optional<int64_t> status = IntParam(request, "status", 0, 0, 4);
  const std::optional<Paging> paging = PagingOf(request, 20);
  if (!kind || !status || !paging) {
    return ErrorResponse(400, "kind (card or device), status 0-4 and a valid page are required");
  }
  // The search text is passed on unchecked, and is empty when the request has none.
  JobQuery query{static_cast<int>(*status), request.Query("q"), paging->offset(), paging->size};
  auto page = jobs_.List(BackendContext(), *kind, query);
  if (!page.ok()) return BackendError(page.error());
  json list = json::array();
  for (const ImportJob& j : page->rows)
    list.push_back(JobJson(j));
  return JsonResponse(200, Dump({{"total", page->total},
                                 {"page", paging->page},
                                 {"size", paging->size},
                                 {"jobs", list}}));
}

HttpResponse ConsoleApi::Items(const HttpRequest& request) const {
  const std::optional<JobKind> kind = KindOf(request);
  // The fallback 0 lies outside the allowed range, so it marks an absent id, while an explicit
  // "id=0" gives none. Both end in the 400 below.
  const std::optional<int64_t> id = IntParam(request, "id", 0, 1, INT64_MAX);
  const std::string list_name = request.Query("list");
  const std::optional<Paging> paging = PagingOf(request, 50);
  // !id has to come before *id, because reading an empty optional is undefined.
  if (!kind || !id || *id == 0 || (list_name != "skipped" && list_name != "failed") || !paging) {
    return ErrorResponse(400, "kind, id, list (skipped or failed) and a valid page are required");
  }
  // The name was checked above, so anything but "skipped" is "failed" here.
  const ItemList list = list_name == "skipped" ? ItemList::kSkipped : ItemList::kFailed;
  ItemQuery query{request.Query("q"), paging->offset(), paging->size};
  auto page = jobs_.Items(BackendContext(), *kind, *id, list, query);
  if (!page.ok()) return BackendError(page.error());
  json items = json::array();
  for (const ImportItem& item : page->rows) {
    items.push_back({{"line", item.line},
                     {"iccid", item.iccid},
                     {"msisdn", item.msisdn},
                     {"reason", item.reason}});
  }
  return JsonResponse(200, Dump({{"total", page->total},
                                 {"page", paging->page},
                                 {"size", paging->size},
                                 {"items", items}}));
}

// Shared end of all actions. `id` is empty for an action on a whole queue.
HttpResponse ConsoleApi::Acted(const HttpRequest& request, std::string_view action,
                               const std::string& queue, const std::string& id,
                               const Status& done) const {
  // Logged before the outcome is mapped, so failed actions leave an entry too. A body refused with
  // 400 never gets this far and is not logged here.
  log_.Info("管理操作", {logger::String("remote_addr", request.remote_address),
                         logger::String("action", action), logger::String("queue", queue),
                         logger::String("task_id", id),
                         logger::String("result", done.ok() ? "ok" : done.error().message())});
  if (done.ok()) return JsonResponse(200, Dump({{"ok", true}}));
  // These two errors concern the task, not the backend, so they must be picked out before
  // BackendError, which would answer 503.
  if (done.error().Is(taskq::kTaskNotFound)) return ErrorResponse(404, done.error().message());
  if (done.error().Is(taskq::kTaskStateConflict)) return ErrorResponse(409, done.error().message());
  return BackendError(done.error());
}

HttpResponse ConsoleApi::TaskAction(const HttpRequest& request, std::string_view action) const {
  const auto target = QueueAndId(request.body, true);
  if (!target) return ErrorResponse(400, "body must be {\"queue\": ..., \"id\": ...}");
  // The names refer into `target`, which lives until the function returns.
  const auto& [queue, id] = *target;
  const Context ctx = BackendContext();
  // Any name other than "run", "archive" and "delete" cancels the task, so the caller must pass
  // only action names it means to support.
  Status done = action == "run"       ? inspector_.RunNow(ctx, queue, id)
                : action == "archive" ? inspector_.Archive(ctx, queue, id)
                : action == "delete"  ? inspector_.Delete(ctx, queue, id)
                                      : inspector_.Cancel(ctx, queue, id);
  return Acted(request, action, queue, id, done);
}

HttpResponse ConsoleApi::QueueAction(const HttpRequest& request, std::string_view action) const {
  const auto target = QueueAndId(request.body, false);
  if (!target) return ErrorResponse(400, "body must be {\"queue\": ...}");
  const std::string& queue = target->first;
  const Context ctx = BackendContext();
  // Here too the last branch takes the rest: any name but "pause" resumes the queue.
  Status done = action == "pause" ? inspector_.Pause(ctx, queue) : inspector_.Resume(ctx, queue);
  return Acted(request, action, queue, "", done);
}

}  // namespace tarven::admin
