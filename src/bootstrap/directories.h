// The directories the worker writes into, made sure to exist before logging starts: the storage
// temporary directory and the directories of the two log files.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"

namespace tarven::bootstrap {

// The outcome of EnsureDirectories. A field is empty when its entry was skipped (no directory, or
// "."); otherwise it holds the directory actually in place: the configured one or its fallback.
struct DirectoryResult {
  std::string temp_dir;        // storage.temp_dir
  std::string app_log_dir;     // directory of logging.app_log.filename
  std::string access_log_dir;  // directory of logging.access_log.filename
  // Every fallback used, in entry order; the same path appears twice when two entries fell back
  // to it.
  std::vector<std::string> fallbacks;
};

// Creates, in this order, storage.temp_dir and the directories of the app and access log files,
// each with ensureDirectory. Stops at the first failure with
// "创建目录 <dir> (<config key>) 失败: <cause>"; directories made before it remain. `log` may be
// null (the entry calls this before logging exists).
Result<DirectoryResult> EnsureDirectories(const config::Config& config, const logger::Logger* log);

// A directory in place after ensureDirectory.
struct EnsuredDirectory {
  std::string path;
  bool fallback_used = false;
};

// Creates `dir` with its missing parents, mode 0755 (less the umask); an existing directory is
// fine. When that fails for lack of permission (EACCES or EPERM, nothing else), creates instead
// $TMPDIR/tarven/<last element of dir> ("/tmp" when TMPDIR is unset or empty) and, when `log` is
// given, logs the warning "目录权限不足，使用降级路径" with "original" and "fallback". Fails with
// "原路径 <dir> 权限不足，降级路径 <fallback> 也创建失败: <cause>" when the fallback cannot be made
// either.
Result<EnsuredDirectory> ensureDirectory(const std::string& dir, const logger::Logger* log);

}  // namespace tarven::bootstrap
