/*
 * Implements the storage operations on top of S3Client and Uploader, adding to their errors a
 * message that names the failed operation. Download translates the client's outcome into the
 * errors callers see, and DownloadToTemp runs it with a sink that writes to a temporary file.
 * NewS3Provider checks the settings and then builds one client that the provider and its uploader
 * share.
 */
#include "storage/s3_provider.h"

#include <unistd.h>
#include <atomic>
#include <utility>

#include "storage/temp_file.h"

namespace tarven::storage {
namespace {

// Removes `path` the first time it runs; later calls do nothing, so a name that a later
// download reuses is never removed by mistake.
std::function<void()> RemoveOnce(std::string path) {
  // The flag is shared because a std::function can be copied, and all copies must agree on whether
  // the file is gone. The atomic exchange lets exactly one caller see false, even when threads
  // race.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [path = std::move(path), done] {
    if (!done->exchange(true)) ::unlink(path.c_str());
  };
}

}  // namespace

S3Provider::S3Provider(std::shared_ptr<const S3Client> client, Uploader uploader,
                       std::string bucket, std::string temp_dir, int64_t max_download_size)
    : client_(std::move(client)),
      uploader_(std::move(uploader)),
      bucket_(std::move(bucket)),
      temp_dir_(std::move(temp_dir)),
      max_download_size_(max_download_size) {}

Status S3Provider::Upload(const Context& ctx, std::string_view key, const ByteSource& body,
                          std::string_view content_type) const {
  if (Status s = uploader_.Upload(ctx, key, body, content_type); !s) {
    return Error::Wrap("上传文件失败", s.error());
  }
  return Ok();
}

Status S3Provider::Download(const Context& ctx, std::string_view key, const ByteSink& sink) const {
  GetObjectStatus got = client_->GetObject(ctx, key, sink, max_download_size_);
  if (got.status) return Ok();
  const Error& error = got.status.error();
  // Tested before body_started, since the limit may be passed in the middle of a body and would
  // then be reported as a write failure.
  if (error.Is(kBodyTooLarge)) {
    return Error(ErrFileTooLarge,
                 "文件过大: 超过 " + std::to_string(max_download_size_) + " 字节的上限");
  }
  // Covers a failing sink as well as a transfer that broke off midway; in both cases the sink may
  // already hold part of the object.
  if (got.body_started) return Error::Wrap("写入文件内容失败", error);
  if (error.Is(kNoSuchKey)) return Error("文件不存在: " + std::string(key));
  return Error::Wrap("下载文件失败", error);
}

Result<TempFile> S3Provider::DownloadToTemp(const Context& ctx, std::string_view key) const {
  auto file = TempFileWriter::Create(temp_dir_, TempExtension(key));
  if (!file) return Error::Wrap("创建临时文件失败", file.error());
  // The sink refers to the local writer, so it must not outlive this call. A failed write travels
  // back through Download as its error.
  ByteSink sink = [&file](std::string_view chunk) { return file->Write(chunk); };
  if (Status s = Download(ctx, key, sink); !s) return s.error();  // the writer removes the file
  // Must succeed before the path is handed out, otherwise the writer's destructor would remove the
  // file on return. From here on, cleanup is what deletes it.
  if (Status s = file->Commit(); !s) return Error::Wrap("关闭临时文件失败", s.error());
  return TempFile{file->path(), RemoveOnce(file->path())};
}

Status S3Provider::Delete(const Context& ctx, std::string_view key) const {
  if (Status s = client_->DeleteObject(ctx, key); !s) return Error::Wrap("删除文件失败", s.error());
  return Ok();
}

Result<bool> S3Provider::Exists(const Context& ctx, std::string_view key) const {
  Status s = client_->HeadObject(ctx, key);
  if (s) return true;
  // A HEAD answer has no body to name NoSuchKey, so a missing object normally shows up as
  // kNotFound. Other failures, such as a 403, stay errors, because they do not tell whether the
  // object exists.
  if (s.error().Is(kNotFound) || s.error().Is(kNoSuchKey)) return false;
  return Error::Wrap("检查文件存在性失败", s.error());
}

Result<std::string> S3Provider::GetUploadURL(const Context&, std::string_view key,
                                             std::string_view content_type,
                                             std::chrono::nanoseconds expires) const {
  // The cast drops fractions of a second: 1.9 s becomes 1 s, while 0.9 s becomes 0 and is refused
  // by PresignURL.
  auto url = client_->PresignURL("PUT", key, content_type,
                                 std::chrono::duration_cast<std::chrono::seconds>(expires));
  if (!url) return Error::Wrap("生成上传预签名 URL 失败", url.error());
  return url;
}

Result<std::string> S3Provider::GetDownloadURL(const Context&, std::string_view key,
                                               std::chrono::nanoseconds expires) const {
  // The empty content type keeps that header out of the signature, so whoever opens the address
  // need not send it.
  auto url = client_->PresignURL("GET", key, "",
                                 std::chrono::duration_cast<std::chrono::seconds>(expires));
  if (!url) return Error::Wrap("生成下载预签名 URL 失败", url.error());
  return url;
}

Result<std::shared_ptr<S3Provider>> NewS3Provider(const config::StorageConfig& config) {
  const config::S3Config& s3 = config.s3;
  if (s3.endpoint.empty() || s3.bucket.empty()) {
    return Error("S3 配置不完整：endpoint 和 bucket 必填");
  }
  if (s3.access_key_id.empty() || s3.secret_access_key.empty()) {
    return Error("S3 凭证未配置：access_key_id 和 secret_access_key 必填");
  }
  auto endpoint = Endpoint::Parse(s3.endpoint, s3.use_ssl, s3.bucket, s3.path_style);
  if (!endpoint) return Error::Wrap("创建 S3 session 失败", endpoint.error());
  auto client = std::make_shared<const S3Client>(
      std::move(*endpoint), Signer({s3.access_key_id, s3.secret_access_key}, s3.region),
      TransportOptions{s3.low_speed_limit, s3.low_speed_time});
  // Takes its own reference to the client and so has to be built before the pointer is moved into
  // the provider below.
  Uploader uploader(client);
  std::string temp_dir = config.temp_dir.empty() ? std::string(kDefaultTempDir) : config.temp_dir;
  return std::make_shared<S3Provider>(std::move(client), std::move(uploader), s3.bucket,
                                      std::move(temp_dir), config.max_download_size);
}

}  // namespace tarven::storage
