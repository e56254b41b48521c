// A log file that rotates by size into timestamped backups.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "logger/backup_cleaner.h"
#include "logger/scoped_fd.h"
#include "logger/sink.h"

namespace tarven::logger {

// Writes entries to the live file `filename`, opened by the first write (appending to an existing
// file when the write fits, creating it with mode 0600 and its directory with 0755 otherwise).
// A write that would take the file past the limit first moves the file to
// <base>-<YYYY-MM-DDTHH-MM-SS.mmm><ext> (local time) and starts a new one with the old mode. A
// write longer than the limit is refused. After the first open and every rotation the backups are
// cleaned up in the background (see BackupCleaner). Safe for concurrent use.
class RotatingFileWriter final : public Sink {
 public:
  // The limit is config.max_size megabytes, 100 when that is 0.
  explicit RotatingFileWriter(const config::LogRotationConfig& config);
  // The limit is `max_bytes`, whatever config.max_size says.
  RotatingFileWriter(const config::LogRotationConfig& config, int64_t max_bytes);

  Status Write(std::string_view entry) override;
  // fsyncs the live file if it is open.
  Status Sync() override;

  void TEST_WaitForCleanup() { cleaner_.TEST_WaitIdle(); }

 private:
  Status OpenExistingOrNew(int64_t write_length);
  Status OpenNew();
  Status Rotate();

  const std::string filename_;
  const int64_t max_bytes_;
  std::mutex mutex_;
  ScopedFd file_;
  int64_t size_ = 0;
  BackupCleaner cleaner_;
};

}  // namespace tarven::logger
