/*
 * Assembles one scrape in a local list: the registry's families first, then each source through a
 * helper that appends what was read or logs the failure, and records a 1 or 0 either way.
 */
#include "admin/metrics_page.h"

#include "admin/source_metrics.h"
#include "metrics/exposition.h"
#include "metrics/process_metrics.h"

namespace tarven::admin {

HttpResponse MetricsPage::Serve(const HttpRequest&) const {
  // Runs before Collect so that the figures it refreshes appear in this same scrape.
  if (sample_) sample_();
  std::vector<metrics::FamilySnapshot> families = registry_.Collect();
  metrics::FamilySnapshot up{"tarven_metrics_source_up",
                             "1 when the last scrape could read the source.",
                             metrics::MetricType::kGauge,
                             {"source"},
                             {},
                             {}};
  const auto deadline = std::chrono::duration_cast<Context::Clock::duration>(backend_timeout_);
  const auto add = [&](const char* source, Result<std::vector<metrics::FamilySnapshot>> read) {
    if (read.ok()) {
      families.insert(families.end(), read->begin(), read->end());
    } else {
      log_.Debug("读取指标来源失败", {logger::String("source", source), logger::Err(read.error())});
    }
    up.samples.push_back({{source}, read.ok() ? 1.0 : 0.0, {}, 0, 0});
  };
  add("process", metrics::ProcessFamilies());
  // Each timeout starts when its own source is read, and the reads run one after another, so with
  // 2 seconds each a scrape can wait about 4.
  add("redis", QueueFamilies(Context::Background().WithTimeout(deadline), inspector_, labels_));
  add("postgres", ImportFamilies(Context::Background().WithTimeout(deadline), jobs_));
  families.push_back(std::move(up));
  return HttpResponse{
      200, std::string(metrics::kTextContentType), metrics::WriteText(families), {}};
}

}  // namespace tarven::admin
