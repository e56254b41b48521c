// The Prometheus text exposition format (version 0.0.4) and the plain snapshots it is written
// from. A snapshot is a value: whoever produces metrics (the registry, a collector reading Redis
// or /proc) hands over a list of FamilySnapshot, and WriteText renders them. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarven::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge, kHistogram };

struct SampleSnapshot {
  std::vector<std::string> label_values;  // one per label name of the family, in that order
  double value = 0;                       // counters and gauges
  // Histograms: the number of observations at or below each bound of the family (cumulative, so
  // never decreasing), then their sum and count (the +Inf bucket).
  std::vector<uint64_t> cumulative_counts;
  double sum = 0;
  uint64_t count = 0;
};

struct FamilySnapshot {
  std::string name;  // counters include the "_total" suffix
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // histograms: upper bounds of the buckets, ascending, without +Inf
  std::vector<SampleSnapshot> samples;
};

// The families one after the other, each with its HELP and TYPE lines. Label values and help
// texts are escaped; bytes that are not valid UTF-8 become U+FFFD. A family without samples is
// still announced. The caller keeps names unique and valid.
std::string WriteText(std::span<const FamilySnapshot> families);

// A sample value as the format spells it: shortest round-trip decimal, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// Whether `name` may name a metric ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__", which is reserved).
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace tarven::metrics
