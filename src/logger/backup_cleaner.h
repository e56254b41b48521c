// Retention and compression of the rotated backups of one log file, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/log_time.h"

namespace tarven::logger {

// Which files are backups of a live log file and what to keep of them.
struct BackupRules {
  std::string directory;     // of the live file
  std::string prefix;        // base name without extension, then "-"
  std::string extension;     // of the live file, with its dot; may be empty
  int64_t max_backups = 0;   // 0 keeps any number
  int64_t max_age_days = 0;  // 0 keeps any age
  bool compress = false;
};

struct Backup {
  std::string name;         // file name within the directory
  Clock::time_point time;   // read from the name
  bool compressed = false;  // name ends in ".gz"
};

struct CleanupPlan {
  std::vector<std::string> remove;    // names to delete
  std::vector<std::string> compress;  // names to gzip, then delete
};

// The backups in the rules' directory, newest first: regular files named prefix, backup time,
// extension, optionally followed by ".gz".
std::vector<Backup> ListBackups(const BackupRules& rules);

// What a clean-up does with `backups` (newest first) at `now`: beyond the newest max_backups (a
// backup and its compressed copy counting once) and older than max_age days, delete; of the rest,
// compress what is not compressed yet.
CleanupPlan PlanCleanup(const std::vector<Backup>& backups, const BackupRules& rules,
                        Clock::time_point now);

// Runs the clean-up on request on its own thread, started by the first request and joined on
// destruction. A request made while one is already waiting is dropped. Errors are ignored: the
// next request tries again. Safe for concurrent use.
class BackupCleaner {
 public:
  explicit BackupCleaner(BackupRules rules);
  BackupCleaner(const BackupCleaner&) = delete;
  BackupCleaner& operator=(const BackupCleaner&) = delete;
  ~BackupCleaner();

  void Request();

  // Blocks until no clean-up runs or waits.
  void TEST_WaitIdle();

 private:
  bool StartThread();  // with mutex_ held
  void Run();
  void CleanOnce() const;

  const BackupRules rules_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarven::logger
