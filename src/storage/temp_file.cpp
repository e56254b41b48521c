/*
 * Writes a download to a newly created file and ties the file's removal to the writer's lifetime.
 * Create opens it, Write appends chunks, and Commit closes it and calls off the removal; if a step
 * fails, destroying the writer deletes what was written.
 */
#include "storage/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace tarven::storage {
namespace {

constexpr int kNameAttempts = 10'000;

// The one place where errno becomes an error: "<op> <path>: <system message>".
Error OsError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string RandomDigits() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::to_string(std::uniform_int_distribution<uint32_t>()(engine));
}

}  // namespace

std::string TempExtension(std::string_view key) {
  size_t slash = key.rfind('/');
  // Cutting at the slash first keeps dots in directory names out: "v1.2/readme" gives ".tmp",
  // "a/b.tar.gz" gives ".gz".
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? ".tmp" : std::string(name.substr(dot));
}

Result<TempFileWriter> TempFileWriter::Create(const std::string& dir, std::string_view extension) {
  std::string path;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = dir + "/download-" + RandomDigits() + std::string(extension);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFileWriter(std::move(path), fd);
    // Only a name clash is worth another number; a missing directory, for instance, fails at once.
    if (errno != EEXIST) return OsError("open", path, errno);
  }
  return OsError("open", path, EEXIST);
}

// The source is left without a descriptor and marked committed, so its destructor neither closes
// nor removes the file taken over here.
TempFileWriter::TempFileWriter(TempFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

TempFileWriter::~TempFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

Status TempFileWriter::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    // write may take only part of the chunk: 60 of 100 bytes leave 40 for the next round.
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status TempFileWriter::Commit() {
  // Cleared before closing, so the destructor cannot close the same number again after another
  // thread has been given it. If close fails, committed_ stays false and the destructor removes
  // the file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return OsError("close", path_, errno);
  committed_ = true;
  return Ok();
}

}  // namespace tarven::storage
