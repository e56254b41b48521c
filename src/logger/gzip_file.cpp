/*
 * Compresses a file through a fixed-size buffer into a gzip stream. GzipFile opens both
 * descriptors and sets the mode, then CopyCompressed takes over the target descriptor and moves
 * the data. Once the target is open, each failure path unlinks it.
 */
#include "logger/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "logger/os_error.h"
#include "logger/scoped_fd.h"

namespace tarven::logger {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Closes the stream, and the descriptor it owns, on the early returns of CopyCompressed.
struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }
};

Status CopyCompressed(int source_fd, ScopedFd& target_fd) {
  gzFile raw = gzdopen(target_fd.get(), "wb");
  if (raw == nullptr) return Error("open gzip stream");
  // Released only after gzdopen succeeds; on failure the ScopedFd still has to close the
  // descriptor.
  target_fd.release();  // the gzip stream owns it now
  std::unique_ptr<gzFile_s, GzCloser> gz(raw);
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    ssize_t n = ::read(source_fd, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read log backup", errno);
    if (n == 0) break;
    if (gzwrite(gz.get(), buffer.get(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      return Error("write gzip stream");
    }
  }
  // Closed by hand because zlib writes its remaining data and the trailer here, so a full disk may
  // show up only now. release() keeps the deleter from closing twice.
  if (gzclose(gz.release()) != Z_OK) return Error("close gzip stream");
  return Ok();
}

}  // namespace

Status GzipFile(const std::string& source, const std::string& target) {
  ScopedFd source_fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (source_fd.get() < 0) return OsError("open log backup", errno);
  struct stat info {};
  if (::fstat(source_fd.get(), &info) != 0) return OsError("stat log backup", errno);
  const mode_t mode = info.st_mode & 07777;
  ScopedFd target_fd(::open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
  if (target_fd.get() < 0) return OsError("create compressed log backup", errno);
  // The umask may have narrowed the mode given to open.
  if (::fchmod(target_fd.get(), mode) != 0) {
    // Built before unlink, which may overwrite errno.
    Error error = OsError("set mode of compressed log backup", errno);
    ::unlink(target.c_str());
    return error;
  }
  Status copied = CopyCompressed(source_fd.get(), target_fd);
  if (!copied) ::unlink(target.c_str());
  return copied;
}

}  // namespace tarven::logger
