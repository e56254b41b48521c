// A small in-process metrics registry: counters, gauges and histograms grouped in families with
// fixed label names, read out as snapshots for the text exposition (metrics/exposition.h).
//
// The registry owns its families and a family owns its children (one per combination of label
// values); references handed out stay valid for the registry's lifetime, so a hot path can keep
// them. Every operation is safe for concurrent use. Registering a name twice, or asking a family
// for a child with the wrong number of label values, is a programming error (checked by assert).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "metrics/exposition.h"

namespace tarven::metrics {

// Only goes up. Negative increments are ignored.
class Counter {
 public:
  void Add(double amount = 1);
  // For a total kept elsewhere and read at scrape time: raises the counter to `total`, never
  // lowers it.
  void RaiseTo(double total);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets; NaN is ignored. A snapshot is consistent: its bucket
// counts, sum and count come from the same set of observations.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double value);
  // Fills cumulative_counts, sum and count of `sample`.
  void Snapshot(SampleSnapshot& sample) const;

 private:
  const std::vector<double>& bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; guarded by mu_
  double sum_ = 0;                // guarded by mu_
  uint64_t count_ = 0;            // guarded by mu_
};

class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  virtual FamilySnapshot Snapshot() const = 0;
};

template <class Metric>
class Family final : public FamilyBase {
 public:
  explicit Family(FamilySnapshot descriptor) : descriptor_(std::move(descriptor)) {}

  // The child for these label values (in the order of the family's label names), made on first
  // use.
  Metric& With(const std::vector<std::string>& label_values);
  FamilySnapshot Snapshot() const override;

 private:
  const FamilySnapshot descriptor_;  // name, help, type, label names, bounds; no samples
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;  // guarded by mu_
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

class Registry {
 public:
  // `name` of a counter ends in "_total".
  CounterFamily& AddCounter(std::string name, std::string help,
                            std::vector<std::string> label_names);
  GaugeFamily& AddGauge(std::string name, std::string help, std::vector<std::string> label_names);
  // `bounds`: the buckets' upper bounds, ascending; +Inf is implied.
  HistogramFamily& AddHistogram(std::string name, std::string help,
                                std::vector<std::string> label_names, std::vector<double> bounds);

  // Every family in the order of registration, children in label-value order.
  std::vector<FamilySnapshot> Collect() const;

 private:
  template <class Metric>
  Family<Metric>& Add(FamilySnapshot descriptor);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;  // guarded by mu_
  std::set<std::string> names_;                        // guarded by mu_
};

}  // namespace tarven::metrics
