/*
 * Pushes a whole entry through write(2) and hands back the first error other than EINTR.
 */
#include "logger/sink.h"

#include <unistd.h>

#include <cerrno>

#include "logger/os_error.h"

namespace tarven::logger {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", errno);
    }
    // After a short write, 4 of 10 bytes say, the next pass sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status FdSink::Write(std::string_view entry) {
  return WriteAll(fd_, entry);
}

}  // namespace tarven::logger
