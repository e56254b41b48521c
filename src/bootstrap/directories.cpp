/*
 * Turns the configured storage and log locations into existing directories, or into an error
 * naming the configuration key. EnsureDirectories walks a table of entries and hands each path to
 * ensureDirectory, which calls MakeDirectoryTree and decides from the errno in the returned
 * MkdirFailure whether to try a fallback or give up. The path finally in place travels back
 * through EnsuredDirectory into the result field that the entry points at.
 */
#include "bootstrap/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "bootstrap/paths.h"

namespace tarven::bootstrap {
namespace {

constexpr mode_t kDirectoryMode = 0755;

// Why a directory could not be made: the path whose mkdir failed and its errno.
struct MkdirFailure {
  std::string path;
  int error_number = 0;

  bool IsPermissionDenied() const { return error_number == EACCES || error_number == EPERM; }
  Error ToError() const {
    return Error("mkdir " + path + ": " + std::system_category().message(error_number));
  }
};

bool IsDirectory(const std::string& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: makes the missing parents first, then the directory. A directory that exists, or
// that appears meanwhile (another process making it), counts as made.
std::optional<MkdirFailure> MakeDirectoryTree(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing. Any stat failure, not just a
  // missing path, goes on to mkdir, whose errno is the one reported.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    // ENOTDIR is not a permission error, so a plain file at this path makes ensureDirectory fail
    // without trying the fallback.
    return MkdirFailure{path, ENOTDIR};
  }

  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/')
    --end;
  size_t parent_end = end;
  while (parent_end > 0 && path[parent_end - 1] != '/')
    --parent_end;
  // For "/var/log/app/", end is 12 and parent_end is 9, so the recursion gets "/var/log". A
  // parent_end of 1 means the parent is "/", and 0 means a single relative name; both end the
  // recursion.
  if (parent_end > 1) {
    if (auto failure = MakeDirectoryTree(path.substr(0, parent_end - 1))) return failure;
  }

  if (::mkdir(path.c_str(), kDirectoryMode) == 0) return std::nullopt;
  // Saved at once, because the lstat in IsDirectory may overwrite errno.
  const int error_number = errno;
  if (IsDirectory(path, /*follow_links=*/false)) return std::nullopt;
  return MkdirFailure{path, error_number};
}

std::string SystemTempDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0') return "/tmp";
  return tmpdir;
}

// With TMPDIR unset, "/app/logs" gives "/tmp/tarven/logs". Only the last element is kept, so
// "/data/logs" maps to the same place. CleanPath removes the double slash left by a TMPDIR ending
// in "/".
std::string FallbackFor(const std::string& dir) {
  return CleanPath(SystemTempDir() + "/tarven/" + LastElement(dir));
}

struct Entry {
  std::string dir;
  const char* key;  // the configuration key named in errors
  std::string DirectoryResult::*field;
};

}  // namespace

Result<EnsuredDirectory> ensureDirectory(const std::string& dir, const logger::Logger* log) {
  const std::optional<MkdirFailure> failure = MakeDirectoryTree(dir);
  if (!failure) return EnsuredDirectory{dir, false};
  if (!failure->IsPermissionDenied()) return failure->ToError();

  const std::string fallback = FallbackFor(dir);
  if (const std::optional<MkdirFailure> fallback_failure = MakeDirectoryTree(fallback)) {
    return Error::Wrap("原路径 " + dir + " 权限不足，降级路径 " + fallback + " 也创建失败",
                       fallback_failure->ToError());
  }
  if (log != nullptr) {
    log->Warn("目录权限不足，使用降级路径",
              {logger::String("original", dir), logger::String("fallback", fallback)});
  }
  return EnsuredDirectory{fallback, true};
}

Result<DirectoryResult> EnsureDirectories(const config::Config& config, const logger::Logger* log) {
  const Entry entries[] = {
      {config.storage.temp_dir, "storage.temp_dir", &DirectoryResult::temp_dir},
      {DirectoryOf(config.logging.app_log.filename), "logging.app_log.filename",
       &DirectoryResult::app_log_dir},
      {DirectoryOf(config.logging.access_log.filename), "logging.access_log.filename",
       &DirectoryResult::access_log_dir},
  };
  DirectoryResult result;
  for (const Entry& entry : entries) {
    // DirectoryOf gives "." for a bare file name and for an empty one, so a log without a
    // directory part needs nothing created.
    if (entry.dir.empty() || entry.dir == ".") continue;
    Result<EnsuredDirectory> ensured = ensureDirectory(entry.dir, log);
    if (!ensured.ok()) {
      return Error::Wrap("创建目录 " + entry.dir + " (" + entry.key + ") 失败", ensured.error());
    }
    result.*entry.field = ensured->path;
    if (ensured->fallback_used) result.fallbacks.push_back(ensured->path);
  }
  return result;
}

}  // namespace tarven::bootstrap
