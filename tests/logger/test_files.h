// File-system helpers for the logger tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tarven::logger::testing {

// A fresh directory under the temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "logger-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(path_)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits and keeps the permissions. If stat fails, the zeroed struct gives 0.
  return info.st_mode & 07777;
}

// Sends everything written to `fd` (standard error or output) to a file while alive.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
    // Text buffered earlier must go to the old target, not into the capture.
    std::fflush(nullptr);
    const int target = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { Restore(); }

  // Stops capturing and returns what was written.
  std::string Take() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    // After Take, saved_ is -1, so the destructor does nothing more.
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order.
  std::string file_ = dir_ / "captured";
  int fd_;
  int saved_;
};

}  // namespace tarven::logger::testing
