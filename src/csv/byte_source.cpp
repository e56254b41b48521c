/*
 * Adapts POSIX descriptors and standard streams to one contract: bytes, zero at the end, or an
 * error.
 */
#include "csv/byte_source.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

namespace tarven::csv {

Result<size_t> FdSource::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error(std::generic_category().message(errno));
  }
}

Result<size_t> IstreamSource::Read(char* buffer, size_t size) {
  try {
    in_.read(buffer, static_cast<std::streamsize>(size));
  } catch (const std::exception& e) {
    return Error::Wrap("input stream failed", Error(e.what()));
  }
  const auto n = static_cast<size_t>(in_.gcount());
  // A short last read sets failbit along with eofbit yet delivers bytes, so the count is tested
  // before the stream state.
  if (n > 0) return n;
  if (in_.eof() && !in_.bad()) return size_t{0};
  return Error("input stream failed");
}

}  // namespace tarven::csv
