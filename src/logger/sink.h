// Destinations of encoded log entries.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tarven::logger {

// Receives whole encoded entries, one call per entry. Implementations are safe for concurrent use.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view entry) = 0;
  // Pushes out anything the sink holds back.
  virtual Status Sync() = 0;
};

// Writes entries to a file descriptor it does not own (standard output). Nothing is buffered, so
// Sync has nothing to do.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view entry) override;
  Status Sync() override { return Ok(); }

 private:
  int fd_;
};

// Writes all of `data` to `fd`: one write(2) unless the kernel takes less, retried on EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace tarven::logger
