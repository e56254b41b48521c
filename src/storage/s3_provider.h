// The Provider of an S3-compatible store: one bucket, static credentials, our own S3 client.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "storage/provider.h"
#include "storage/s3_client.h"
#include "storage/uploader.h"

namespace tarven::storage {

// Download and DownloadToTemp of an object larger than storage.max_download_size: "文件过大: 超过
// <limit> 字节的上限". Nothing of the object is downloaded when its answer announces its size.
inline const ErrorKind ErrFileTooLarge{"文件过大"};

// The temporary directory used when storage.temp_dir is empty.
inline constexpr std::string_view kDefaultTempDir = "/tmp/tarven-storage";

class S3Provider final : public Provider {
 public:
  // `max_download_size`: bytes; 0 for no limit.
  S3Provider(std::shared_ptr<const S3Client> client, Uploader uploader, std::string bucket,
             std::string temp_dir, int64_t max_download_size = 0);

  Status Upload(const Context& ctx, std::string_view key, const ByteSource& body,
                std::string_view content_type) const override;
  Status Download(const Context& ctx, std::string_view key, const ByteSink& sink) const override;
  Result<TempFile> DownloadToTemp(const Context& ctx, std::string_view key) const override;
  Status Delete(const Context& ctx, std::string_view key) const override;
  Result<bool> Exists(const Context& ctx, std::string_view key) const override;
  Result<std::string> GetUploadURL(const Context& ctx, std::string_view key,
                                   std::string_view content_type,
                                   std::chrono::nanoseconds expires) const override;
  Result<std::string> GetDownloadURL(const Context& ctx, std::string_view key,
                                     std::chrono::nanoseconds expires) const override;

  const std::string& temp_dir() const { return temp_dir_; }

 private:
  std::shared_ptr<const S3Client> client_;
  Uploader uploader_;
  std::string bucket_;
  std::string temp_dir_;
  int64_t max_download_size_;
};

// Checks the settings and builds the client and its uploader. Sends nothing and does not create
// the temporary directory. Downloads are bounded by storage.max_download_size and fail when
// slower than storage.s3.low_speed_limit for storage.s3.low_speed_time.
Result<std::shared_ptr<S3Provider>> NewS3Provider(const config::StorageConfig& config);

}  // namespace tarven::storage
