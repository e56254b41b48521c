/*
 * Turns queue and import job state into gauge families, read afresh on each call. QueueFamilies
 * creates the per-queue families, lets helpers fill them by reference, and then has AddServers
 * append the server families; ImportFamilies does the same job for the database counts. The first
 * failed read ends the call with its error and drops what was gathered so far, so a caller gets a
 * complete set or none.
 */
#include "admin/source_metrics.h"

#include <map>
#include <string>
#include <utility>

namespace tarven::admin {
namespace {

using metrics::FamilySnapshot;
using metrics::MetricType;
using metrics::SampleSnapshot;

FamilySnapshot Gauge(std::string name, std::string help, std::vector<std::string> labels) {
  return FamilySnapshot{
      std::move(name), std::move(help), MetricType::kGauge, std::move(labels), {}, {}};
}

void Add(FamilySnapshot& family, std::vector<std::string> label_values, double value) {
  family.samples.push_back(SampleSnapshot{std::move(label_values), value, {}, 0, 0});
}

Status AddQueueCounts(const Context& ctx, taskq::Inspector& inspector,
                      const std::vector<std::string>& queues, FamilySnapshot& tasks,
                      FamilySnapshot& paused) {
  for (const std::string& queue : queues) {
    auto s = inspector.Stats(ctx, queue);
    if (!s.ok()) return s.error();
    // A state without tasks still gets a sample of 0, so its series does not come and go as the
    // queue empties.
    const std::pair<const char*, int64_t> states[] = {
        {"pending", s->pending}, {"scheduled", s->scheduled}, {"active", s->active},
        {"retry", s->retry},     {"archived", s->archived},   {"completed", s->completed}};
    for (const auto& [state, n] : states)
      Add(tasks, {queue, state}, static_cast<double>(n));
    Add(paused, {queue}, s->paused ? 1 : 0);
  }
  return Ok();
}

Status AddToday(const Context& ctx, taskq::Inspector& inspector,
                const std::vector<std::string>& queues, FamilySnapshot& processed,
                FamilySnapshot& failed) {
  for (const std::string& queue : queues) {
    // Asks for a single day and reads its first entry, so this relies on a successful History
    // holding at least one.
    auto today = inspector.History(ctx, queue, 1);
    if (!today.ok()) return today.error();
    Add(processed, {queue}, static_cast<double>(today->front().processed));
    Add(failed, {queue}, static_cast<double>(today->front().failed));
  }
  return Ok();
}

Status AddServers(const Context& ctx, taskq::Inspector& inspector,
                  const metrics::LabelFolder& labels, std::vector<FamilySnapshot>& out) {
  auto servers = inspector.Servers(ctx);
  if (!servers.ok()) return servers.error();
  FamilySnapshot count = Gauge("tarven_queue_servers", "Running queue servers.", {});
  FamilySnapshot slots =
      Gauge("tarven_queue_slots", "Worker slots of the running queue servers.", {"state"});
  FamilySnapshot running =
      Gauge("tarven_queue_running_tasks", "Tasks running now.", {"queue", "type"});
  int64_t busy = 0, total = 0;
  // Counts are summed under the folded labels before samples are made. If two task types fold to
  // the same label, with 2 and 3 running tasks in one queue, the result is one sample of 5;
  // separate samples would repeat a label set, which the Prometheus format does not allow.
  std::map<std::vector<std::string>, int64_t> per_type;
  for (const taskq::ServerStatus& s : *servers) {
    total += s.concurrency;
    busy += static_cast<int64_t>(s.busy_slots.size());
    for (const taskq::SlotStatus& slot : s.busy_slots)
      ++per_type[{labels.Queue(slot.queue), labels.TaskType(slot.type)}];
  }
  Add(count, {}, static_cast<double>(servers->size()));
  Add(slots, {"busy"}, static_cast<double>(busy));
  // Clamped so that the gauge cannot go negative: 10 slots with 12 reported busy give 0 idle, not
  // -2. The signed type matters, as an unsigned difference would wrap round.
  Add(slots, {"idle"}, static_cast<double>(std::max<int64_t>(total - busy, 0)));
  for (const auto& [key, n] : per_type)
    Add(running, key, static_cast<double>(n));
  out.push_back(std::move(count));
  out.push_back(std::move(slots));
  out.push_back(std::move(running));
  return Ok();
}

// Codes outside 1 to 4 share one name, so an unknown status is still counted without adding a
// label value of its own.
const char* StatusName(int status) {
  switch (status) {
    case 1:
      return "pending";
    case 2:
      return "processing";
    case 3:
      return "completed";
    case 4:
      return "failed";
  }
  return "other";
}

}  // namespace

Result<std::vector<FamilySnapshot>> QueueFamilies(const Context& ctx, taskq::Inspector& inspector,
                                                  const metrics::LabelFolder& labels) {
  auto names = inspector.Queues(ctx);
  if (!names.ok()) return names.error();
  // The cap bounds the Redis work as well as the output: each queue kept costs one Stats and one
  // History call, so at most 200 calls follow, and at most 600 samples in the tasks family.
  if (names->size() > kMaxQueues) names->resize(kMaxQueues);
  FamilySnapshot tasks =
      Gauge("tarven_queue_tasks", "Tasks in the queue, per state.", {"queue", "state"});
  FamilySnapshot paused = Gauge("tarven_queue_paused", "1 while the queue is paused.", {"queue"});
  FamilySnapshot processed = Gauge("tarven_queue_processed_today",
                                   "Attempts ended today (UTC), failed ones included.", {"queue"});
  FamilySnapshot failed =
      Gauge("tarven_queue_failed_today", "Attempts failed today (UTC).", {"queue"});
  // Both helpers write into the local families, so they have to run before those are moved into
  // the result below.
  if (Status st = AddQueueCounts(ctx, inspector, *names, tasks, paused); !st.ok())
    return st.error();
  if (Status st = AddToday(ctx, inspector, *names, processed, failed); !st.ok()) return st.error();
  std::vector<FamilySnapshot> out;
  out.push_back(std::move(tasks));
  out.push_back(std::move(paused));
  out.push_back(std::move(processed));
  out.push_back(std::move(failed));
  if (Status st = AddServers(ctx, inspector, labels, out); !st.ok()) return st.error();
  return out;
}

Result<std::vector<FamilySnapshot>> ImportFamilies(const Context& ctx, ImportJobs& jobs) {
  FamilySnapshot family =
      Gauge("tarven_import_jobs", "Import jobs per status.", {"kind", "status"});
  for (const auto& [kind, name] :
       {std::pair{JobKind::kCard, "card"}, std::pair{JobKind::kDevice, "device"}}) {
    // A failure for either kind fails the whole family, so card counts are not reported without
    // the device counts.
    auto counts = jobs.CountByStatus(ctx, kind);
    if (!counts.ok()) return counts.error();
    // Seeding the four known names gives a sample of 0 to statuses that CountByStatus leaves out.
    // Counts of 3 for status 1, 2 for status 7 and 1 for status 9 come out as pending 3, other 3
    // and zero for the remaining three names. The name "other" appears only when such a code
    // exists, and the addition is needed because several codes can share it.
    std::map<std::string, int64_t> by_name = {
        {"pending", 0}, {"processing", 0}, {"completed", 0}, {"failed", 0}};
    for (const auto& [status, n] : *counts)
      by_name[StatusName(status)] += n;
    for (const auto& [status, n] : by_name)
      Add(family, {name, status}, static_cast<double>(n));
  }
  return std::vector<FamilySnapshot>{std::move(family)};
}

}  // namespace tarven::admin
