// The words after the subcommand: positional arguments and "--name value" options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarven::queue_cli {

// A mistake in how the tool was called; the tool exits with status 2 for it.
inline const ErrorKind kUsageError{"usage error"};

Error UsageError(std::string text);

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // name without "--" -> value
  bool json = false;
  bool help = false;

  const std::string* Option(const std::string& name) const;
};

// Splits `words`. Options are "--name value" or "--name=value" for the names in
// `value_options`; "--json" and "--help" (or "-h") are flags; "--" ends the options. Unknown
// options, a missing value and an option given twice are usage errors.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& words,
                                     const std::set<std::string>& value_options);

// The option's value as an integer in [low, high] (decimal), or `fallback` when it is absent.
Result<int64_t> IntegerOption(const CommandLine& line, const std::string& name, int64_t low,
                              int64_t high, int64_t fallback);

}  // namespace tarven::queue_cli
