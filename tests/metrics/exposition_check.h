// A strict reader of the Prometheus text exposition format for tests: it refuses anything a
// scraper would refuse and a few things it would only tolerate (untyped samples, samples of a
// family split by another family, timestamps, blank lines, comments other than HELP and TYPE),
// and it checks histogram invariants (ascending buckets ending in +Inf, cumulative counts, _sum
// and _count present, +Inf equal to _count) and that no series appears twice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarven::testing {

using LabelMap = std::map<std::string, std::string>;

struct ParsedSample {
  std::string name;
  LabelMap labels;
  double value = 0;
};

struct ParsedFamily {
  std::string name, help, type;
  std::vector<ParsedSample> samples;
};

struct Exposition {
  std::map<std::string, ParsedFamily> families;

  // The value of the sample `name` with exactly `labels`; none when there is no such sample.
  std::optional<double> Value(const std::string& name, const LabelMap& labels = {}) const;
  // The samples named `name` (of any family), in order.
  std::vector<ParsedSample> Samples(const std::string& name) const;
};

// The error names the line and what is wrong with it.
Result<Exposition> ParseExposition(std::string_view text);

// The project's naming rules on top of the format: a "tarven_" prefix, snake_case names,
// counters ending in "_total", histograms in a base unit ("_seconds" or "_bytes"), no label that
// names a single task ("id", "task_id").
Status CheckConventions(const Exposition& exposition);

// ParseExposition, then CheckConventions: what a scrape test reads.
Result<Exposition> ParseStrictly(std::string_view text);

}  // namespace tarven::testing
