// Temporary download files: named download-<random digits><extension of the key>, created
// exclusively with mode 0600, and removed again unless the download completes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::storage {

// The part of `key` from the last "." after the last "/", dot included; ".tmp" when there is
// none. It never contains a "/".
std::string TempExtension(std::string_view key);

// A new temporary file being written. It is removed when the writer is destroyed, unless Commit
// succeeded first. Move-only; one thread at a time.
class TempFileWriter {
 public:
  // Creates dir/download-<up to ten random digits><extension> with O_CREAT|O_EXCL, drawing
  // another number on a name clash (up to 10,000 attempts).
  static Result<TempFileWriter> Create(const std::string& dir, std::string_view extension);

  TempFileWriter(TempFileWriter&& other) noexcept;
  TempFileWriter& operator=(TempFileWriter&&) = delete;
  TempFileWriter(const TempFileWriter&) = delete;
  ~TempFileWriter();

  const std::string& path() const { return path_; }
  Status Write(std::string_view chunk);
  // Closes the file and keeps it. On failure the file is removed.
  Status Commit();

 private:
  TempFileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
  bool committed_ = false;
};

}  // namespace tarven::storage
