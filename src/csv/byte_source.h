// Where a CSV reader takes its bytes from.
#pragma once

#include <cstddef>
#include <istream>

#include "common/error.h"

namespace tarven::csv {

// A sequential source of bytes. Not thread-safe: one reader at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to `size` (> 0) bytes into `buffer`. Returns how many were read, 0 at the end of
  // the input, or the error of the underlying stream. A caller may try again after an error.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Reads an open file descriptor, which stays owned by the caller. Interrupted reads are retried.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// Reads a standard input stream, which must outlive the source. A stream in a failed state
// (badbit, or failbit without end of file) reads as an error.
class IstreamSource final : public ByteSource {
 public:
  explicit IstreamSource(std::istream& in) : in_(in) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::istream& in_;
};

}  // namespace tarven::csv
