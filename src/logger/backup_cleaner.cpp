/*
 * Deletes and compresses rotated log backups on a background thread. Request sets pending_ and
 * wakes Run, which calls CleanOnce; that lists the directory, has PlanCleanup decide, and then
 * touches the files. The three flags and the start of the thread are guarded by mutex_, and one
 * condition variable serves both the worker and those waiting for it to be idle.
 */
#include "logger/backup_cleaner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "logger/gzip_file.h"

namespace tarven::logger {
namespace {

constexpr std::string_view kGzipSuffix = ".gz";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The time in `name` when it is prefix + time + suffix.
std::optional<Clock::time_point> TimeInName(std::string_view name, std::string_view prefix,
                                            std::string_view suffix) {
  // The length check keeps prefix and suffix from overlapping in a short name, which would make
  // the length passed to substr wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// With extension ".log", a name ending in ".log" is a plain backup and one ending in ".log.gz" a
// compressed one; the time between prefix and suffix must parse in either case.
std::optional<Backup> ReadBackupName(std::string_view name, const BackupRules& rules) {
  if (auto time = TimeInName(name, rules.prefix, rules.extension)) {
    return Backup{std::string(name), *time, false};
  }
  const std::string compressed_suffix = rules.extension + std::string(kGzipSuffix);
  if (auto time = TimeInName(name, rules.prefix, compressed_suffix)) {
    return Backup{std::string(name), *time, true};
  }
  return std::nullopt;
}

std::string_view WithoutGzipSuffix(const Backup& backup) {
  std::string_view name = backup.name;
  if (backup.compressed) name.remove_suffix(kGzipSuffix.size());
  return name;
}

}  // namespace

std::vector<Backup> ListBackups(const BackupRules& rules) {
  std::vector<Backup> backups;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(rules.directory.c_str()));
  // A directory that cannot be opened counts as one without backups.
  if (!dir) return backups;
  while (const dirent* item = ::readdir(dir.get())) {
    auto backup = ReadBackupName(item->d_name, rules);
    if (backup && IsRegularFile(rules.directory + "/" + backup->name)) {
      backups.push_back(std::move(*backup));
    }
  }
  // PlanCleanup counts from the front, so this order decides which backups survive.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return backups;
}

CleanupPlan PlanCleanup(const std::vector<Backup>& backups, const BackupRules& rules,
                        Clock::time_point now) {
  CleanupPlan plan;
  // The views point into the names in `backups`, which outlives the set.
  std::set<std::string_view> retained;
  const auto cutoff = now - std::chrono::hours(24) * rules.max_age_days;
  for (const Backup& backup : backups) {
    if (rules.max_backups > 0) {
      // A set of names without ".gz" counts a pair once. With max_backups 1 and the list a.log,
      // a.log.gz, b.log, the size stays 1 for both forms of a and reaches 2 at b.log, which is
      // removed.
      retained.insert(WithoutGzipSuffix(backup));
      if (static_cast<int64_t>(retained.size()) > rules.max_backups) {
        plan.remove.push_back(backup.name);
        continue;
      }
    }
    // A backup exactly at the cutoff is kept.
    if (rules.max_age_days > 0 && backup.time < cutoff) {
      plan.remove.push_back(backup.name);
      continue;
    }
    if (rules.compress && !backup.compressed) plan.compress.push_back(backup.name);
  }
  return plan;
}

BackupCleaner::BackupCleaner(BackupRules rules) : rules_(std::move(rules)) {}

// Waits for a clean-up in progress, compression included. stopping_ is set under the lock so that
// Run cannot miss it between testing its condition and going to sleep.
BackupCleaner::~BackupCleaner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupCleaner::Request() {
  {
    std::lock_guard lock(mutex_);
    // A request during a running clean-up is accepted, since pending_ is already false by then,
    // and leads to one more pass.
    if (pending_ || stopping_) return;
    // The new thread blocks on mutex_ at the top of Run until this scope ends, so it finds
    // pending_ set.
    if (!thread_.joinable() && !StartThread()) return;
    pending_ = true;
  }
  // The worker and TEST_WaitIdle sleep on the same variable, so notify_one could wake the wrong
  // one.
  changed_.notify_all();
}

bool BackupCleaner::StartThread() {
  try {
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread now; the next request tries again
  }
}

void BackupCleaner::TEST_WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ && !running_; });
}

void BackupCleaner::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    // Cleared before the work, not after, so that a request made meanwhile is not lost.
    pending_ = false;
    running_ = true;
    // Released during the file work so that Request does not wait for disk or compression.
    lock.unlock();
    CleanOnce();
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
  // A request still waiting when the writer goes away is dropped.
  pending_ = false;
  running_ = false;
  changed_.notify_all();
}

void BackupCleaner::CleanOnce() const {
  const CleanupPlan plan = PlanCleanup(ListBackups(rules_), rules_, Clock::now());
  for (const std::string& name : plan.remove) {
    (void)::unlink((rules_.directory + "/" + name).c_str());
  }
  for (const std::string& name : plan.compress) {
    const std::string path = rules_.directory + "/" + name;
    // The original goes only after GzipFile reports success. If its deletion fails, both forms
    // remain and count as one backup.
    if (GzipFile(path, path + std::string(kGzipSuffix))) (void)::unlink(path.c_str());
  }
}

}  // namespace tarven::logger
