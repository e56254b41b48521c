// The sink behind a Logger: level, line form, options and destinations of one logger.
#pragma once

#include <memory>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "logger/entry_encoder.h"
#include "logger/log_time.h"
#include "logger/logger.h"
#include "logger/sink.h"

namespace tarven::logger {

struct CoreOptions {
  Level level = Level::kInfo;
  Encoding encoding = Encoding::kJson;
  bool add_caller = true;
  bool add_stack_trace = true;  // for entries at Error and above
  Clock::time_point (*now)() = &Clock::now;
};

// Encodes each entry into a per-thread buffer and hands it to every sink in turn, one write per
// sink. A sink's failure is reported on standard error ("<time> write error: <error>") and never
// reaches the caller. Safe for concurrent use.
class Core {
 public:
  Core(CoreOptions options, std::vector<std::shared_ptr<Sink>> sinks);

  Level level() const { return options_.level; }

  // Writes the entry whatever its level (the Logger filters). `skip_frames` is the number of
  // logging frames above this call left out of the stack trace.
  void Write(Level level, std::string_view message, std::span<const Field> fields,
             const std::source_location& loc, int skip_frames);

  // Syncs every sink, also after a failure, and returns the first error.
  Status Sync();

 private:
  void ReportWriteError(Clock::time_point time, const Error& error) const;

  const CoreOptions options_;
  const std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace tarven::logger
