// The storage interface of the platform's object store. Every operation takes the caller's
// context first; requests to the store end when it ends. Implementations are safe for
// concurrent use and never log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "storage/byte_stream.h"

namespace tarven::storage {

// A downloaded object in a local file that now belongs to the caller.
struct TempFile {
  std::string path;
  // Removes the file, ignoring failures. Call it on every path once the file has been read;
  // calling it again, from any thread, does nothing.
  std::function<void()> cleanup;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Stores the bytes of `body` as the object `key` with the content type.
  virtual Status Upload(const Context& ctx, std::string_view key, const ByteSource& body,
                        std::string_view content_type) const = 0;
  // Writes the object's bytes into `sink` as they arrive.
  virtual Status Download(const Context& ctx, std::string_view key, const ByteSink& sink) const = 0;
  // Fetches the object into a new local file; no file remains when it fails.
  virtual Result<TempFile> DownloadToTemp(const Context& ctx, std::string_view key) const = 0;
  virtual Status Delete(const Context& ctx, std::string_view key) const = 0;
  // False without an error when the object does not exist.
  virtual Result<bool> Exists(const Context& ctx, std::string_view key) const = 0;
  // A presigned address for uploading the object with that content type, valid for `expires`.
  // Sends nothing.
  virtual Result<std::string> GetUploadURL(const Context& ctx, std::string_view key,
                                           std::string_view content_type,
                                           std::chrono::nanoseconds expires) const = 0;
  // A presigned address for downloading the object, valid for `expires`. Sends nothing.
  virtual Result<std::string> GetDownloadURL(const Context& ctx, std::string_view key,
                                             std::chrono::nanoseconds expires) const = 0;
};

}  // namespace tarven::storage
