/*
 * Applies metric updates and copies the current figures out as snapshots. Registry::Add stores a
 * descriptor in a new Family, With makes a child from that descriptor on first use, and the caller
 * then updates the child directly. Collect takes the registry's lock, then each family's, then
 * each histogram's, and nothing here takes them in another order. Counters and gauges are single
 * relaxed atomics, so a scrape during updates may catch related families at slightly different
 * moments.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace tarven::metrics {

void Counter::Add(double amount) {
  // NaN fails this comparison too; once added, it would make the total NaN for good.
  if (amount > 0) value_.fetch_add(amount, std::memory_order_relaxed);
}

void Counter::RaiseTo(double total) {
  double seen = value_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once `total` is stored or another thread
  // has reached it. At 5, RaiseTo(8) racing with a RaiseTo(9) that wins sees 9 and stops.
  while (seen < total && !value_.compare_exchange_weak(seen, total, std::memory_order_relaxed)) {
  }
}

// Keeps a reference to `bounds`, which must outlive the histogram. The extra slot counts values
// above the last bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(bounds.size() + 1, 0) {}

void Histogram::Observe(double value) {
  if (std::isnan(value)) return;
  // The first bucket whose upper bound holds the value; the last one is +Inf.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  std::lock_guard lock(mu_);
  ++counts_[bucket];
  sum_ += value;
  ++count_;
}

void Histogram::Snapshot(SampleSnapshot& sample) const {
  std::lock_guard lock(mu_);
  sample.cumulative_counts.clear();
  uint64_t running = 0;
  // Leaves out the +Inf slot, whose cumulative figure is `count` itself. With bounds {1, 5} and
  // counts {2, 3, 4} this gives {2, 5} and a count of 9.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += counts_[i];
    sample.cumulative_counts.push_back(running);
  }
  sample.sum = sum_;
  sample.count = count_;
}

namespace {

// The unnamed pointer only selects the overload for the metric type; its value is not read.
std::unique_ptr<Counter> MakeMetric(const FamilySnapshot&, Counter*) {
  return std::make_unique<Counter>();
}
std::unique_ptr<Gauge> MakeMetric(const FamilySnapshot&, Gauge*) {
  return std::make_unique<Gauge>();
}
std::unique_ptr<Histogram> MakeMetric(const FamilySnapshot& d, Histogram*) {
  // Hands over the descriptor's own vector, so `d` has to be the family's stored descriptor_, not
  // a temporary.
  return std::make_unique<Histogram>(d.bounds);
}

void Fill(const Counter& c, SampleSnapshot& s) {
  s.value = c.Value();
}
void Fill(const Gauge& g, SampleSnapshot& s) {
  s.value = g.Value();
}
void Fill(const Histogram& h, SampleSnapshot& s) {
  h.Snapshot(s);
}

}  // namespace

template <class Metric>
Metric& Family<Metric>::With(const std::vector<std::string>& label_values) {
  assert(label_values.size() == descriptor_.label_names.size());
  std::lock_guard lock(mu_);
  // Inserts an empty pointer for a new key and fills it under the same lock, so no other caller
  // sees it empty. The pointer also keeps the metric's address fixed while the map grows.
  auto& child = children_[label_values];
  if (!child) child = MakeMetric(descriptor_, static_cast<Metric*>(nullptr));
  return *child;
}

template <class Metric>
FamilySnapshot Family<Metric>::Snapshot() const {
  FamilySnapshot out = descriptor_;
  std::lock_guard lock(mu_);
  out.samples.reserve(children_.size());
  for (const auto& [values, metric] : children_) {
    SampleSnapshot sample;
    sample.label_values = values;
    Fill(*metric, sample);
    out.samples.push_back(std::move(sample));
  }
  return out;
}

// The templates' members are defined in this file, so other files link against these
// instantiations. A new metric type needs a line here plus MakeMetric and Fill overloads.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

template <class Metric>
Family<Metric>& Registry::Add(FamilySnapshot descriptor) {
  assert(IsValidMetricName(descriptor.name));
  assert(std::all_of(descriptor.label_names.begin(), descriptor.label_names.end(),
                     [](const std::string& l) { return IsValidLabelName(l); }));
  std::lock_guard lock(mu_);
  // The insert stands outside the assert so that the name is still recorded when asserts are
  // compiled out. It also has to precede the move of `descriptor`.
  [[maybe_unused]] const bool fresh = names_.insert(descriptor.name).second;
  assert(fresh);
  auto family = std::make_unique<Family<Metric>>(std::move(descriptor));
  Family<Metric>& ref = *family;
  families_.push_back(std::move(family));
  return ref;
}

CounterFamily& Registry::AddCounter(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  assert(name.ends_with("_total"));
  return Add<Counter>(
      {std::move(name), std::move(help), MetricType::kCounter, std::move(label_names), {}, {}});
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  return Add<Gauge>(
      {std::move(name), std::move(help), MetricType::kGauge, std::move(label_names), {}, {}});
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> bounds) {
  assert(std::is_sorted(bounds.begin(), bounds.end()));
  return Add<Histogram>({std::move(name),
                         std::move(help),
                         MetricType::kHistogram,
                         std::move(label_names),
                         std::move(bounds),
                         {}});
}

std::vector<FamilySnapshot> Registry::Collect() const {
  std::lock_guard lock(mu_);
  std::vector<FamilySnapshot> out;
  out.reserve(families_.size());
  for (const auto& family : families_)
    out.push_back(family->Snapshot());
  return out;
}

}  // namespace tarven::metrics
