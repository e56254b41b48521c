#include "logger/rotating_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "logger/os_error.h"

namespace tarven::logger {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxMegabytes = 100;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kDirectoryMode = 0755;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension of a file name, with its dot: ".log" of "app.log", "" of "app".
std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

BackupRules RulesFor(const config::LogRotationConfig& config) {
  const std::string name = BaseNameOf(config.filename);
  const std::string extension = ExtensionOf(name);
  BackupRules rules;
  rules.directory = DirectoryOf(config.filename);
  rules.prefix = name.substr(0, name.size() - extension.size()) + "-";
  rules.extension = extension;
  rules.max_backups = config.max_backups;
  rules.max_age_days = config.max_age;
  rules.compress = config.compress;
  return rules;
}

std::string BackupNameFor(const std::string& filename, Clock::time_point time) {
  const BackupRules rules = RulesFor(config::LogRotationConfig{filename});
  return rules.directory + "/" + rules.prefix + BackupTimeText(time) + rules.extension;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Renames the live file to its backup name. Backup names have millisecond resolution; when two
// rotations fall in the same millisecond, the second waits for the next one rather than replace
// the first backup (or its compressed copy). Only this writer, under its lock, makes new backup
// names, so the check cannot race with another rotation.
Status MoveToBackup(const std::string& filename) {
  for (;;) {
    const std::string backup = BackupNameFor(filename, Clock::now());
    if (!Exists(backup) && !Exists(backup + ".gz")) {
      if (::rename(filename.c_str(), backup.c_str()) != 0) {
        return OsError("rename log file to " + backup, errno);
      }
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// mkdir -p with kDirectoryMode for every directory it creates.
Status MakeDirectories(const std::string& directory) {
  for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
    const std::string part = directory.substr(0, end);
    if (::mkdir(part.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return OsError("create log directory " + part, errno);
    }
    if (end == std::string::npos) return Ok();
  }
}

int64_t LimitInBytes(const config::LogRotationConfig& config) {
  return (config.max_size > 0 ? config.max_size : kDefaultMaxMegabytes) * kMegabyte;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(const config::LogRotationConfig& config)
    : RotatingFileWriter(config, LimitInBytes(config)) {}

RotatingFileWriter::RotatingFileWriter(const config::LogRotationConfig& config, int64_t max_bytes)
    : filename_(config.filename), max_bytes_(max_bytes), cleaner_(RulesFor(config)) {}

Status RotatingFileWriter::Write(std::string_view entry) {
  const auto length = static_cast<int64_t>(entry.size());
  if (length > max_bytes_) {
    char text[128];
    std::snprintf(text, sizeof text, "write length %lld exceeds maximum file size %lld",
                  static_cast<long long>(length), static_cast<long long>(max_bytes_));
    return Error(text);
  }
  std::lock_guard lock(mutex_);
  if (!file_.valid()) {
    if (Status opened = OpenExistingOrNew(length); !opened) return opened;
  }
  if (size_ + length > max_bytes_) {
    if (Status rotated = Rotate(); !rotated) return rotated;
  }
  Status written = WriteAll(file_.get(), entry);
  if (written) {
    size_ += length;
  } else if (struct stat info{}; ::fstat(file_.get(), &info) == 0) {
    size_ = info.st_size;  // the part that did get written
  }
  return written;
}

Status RotatingFileWriter::Sync() {
  std::lock_guard lock(mutex_);
  if (file_.valid() && ::fsync(file_.get()) != 0) return OsError("sync log file", errno);
  return Ok();
}

Status RotatingFileWriter::OpenExistingOrNew(int64_t write_length) {
  struct stat info {};
  if (::stat(filename_.c_str(), &info) != 0) {
    if (errno != ENOENT) return OsError("stat log file", errno);
    if (Status created = OpenNew(); !created) return created;
  } else if (info.st_size + write_length >= max_bytes_) {
    if (Status rotated = Rotate(); !rotated) return rotated;
  } else {
    file_.reset(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!file_.valid()) return Rotate();  // unusable as it is: treated as full
    size_ = info.st_size;
  }
  cleaner_.Request();
  return Ok();
}

Status RotatingFileWriter::OpenNew() {
  if (Status made = MakeDirectories(DirectoryOf(filename_)); !made) return made;
  mode_t mode = kNewFileMode;
  if (struct stat info{}; ::stat(filename_.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    if (Status moved = MoveToBackup(filename_); !moved) return moved;
  }
  file_.reset(::open(filename_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, mode));
  if (!file_.valid()) return OsError("open new log file " + filename_, errno);
  // The mode given to open is narrowed by the umask; the old file's bits are kept exactly.
  if (::fchmod(file_.get(), mode) != 0) return OsError("set mode of log file " + filename_, errno);
  size_ = 0;
  return Ok();
}

Status RotatingFileWriter::Rotate() {
  file_.reset();
  if (Status opened = OpenNew(); !opened) return opened;
  cleaner_.Request();
  return Ok();
}

}  // namespace tarven::logger
