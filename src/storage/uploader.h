// The managed upload: a source that fits in one part goes up in a single PUT, a larger one as a
// multipart upload whose parts are sent in parallel. A multipart upload that fails is aborted,
// so no parts are left behind.
//
// Memory: at most `concurrency` parts in flight, one waiting and one being read. An Uploader is
// immutable and safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "storage/byte_stream.h"
#include "storage/s3_client.h"

namespace tarven::storage {

struct UploaderOptions {
  size_t part_size = 5 * 1024 * 1024;
  int concurrency = 5;  // parts in flight at once
  int max_parts = 10'000;
};

class Uploader {
 public:
  explicit Uploader(std::shared_ptr<const S3Client> client, UploaderOptions options = {});

  // Reads `source` to its end and stores it under `key`. The source is read on the calling
  // thread only.
  Status Upload(const Context& ctx, std::string_view key, const ByteSource& source,
                std::string_view content_type) const;

 private:
  Status UploadMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                         std::string first, std::string second, const ByteSource& source) const;

  std::shared_ptr<const S3Client> client_;
  UploaderOptions options_;
};

}  // namespace tarven::storage
