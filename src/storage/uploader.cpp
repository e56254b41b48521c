/*
 * Sends a byte source to S3 as one request or, when it holds more than one part, as a multipart
 * upload. The calling thread reads the parts in order and pushes them through a bounded queue to
 * sender threads, which record each ETag or the first failure. A failure cancels the running
 * requests and drops the queue, so reader and senders stop. Completion waits until the senders are
 * joined.
 */
#include "storage/uploader.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarven::storage {
namespace {

// Abort still runs when the caller's context has ended: it is the clean-up of the upload.
constexpr auto kAbortTimeout = std::chrono::seconds(30);

struct Part {
  int number;
  std::string data;
};

// Hands parts from the reading thread to the part senders. Push blocks while `capacity` parts
// wait; Close lets the senders finish what is queued, Cancel drops it.
class PartQueue {
 public:
  explicit PartQueue(size_t capacity) : capacity_(capacity) {}

  bool Push(Part part) {
    std::unique_lock lock(mu_);
    // Reader and senders wait on the same condition variable, so changes wake all of them: waking
    // one could pick a thread whose condition is still false.
    changed_.wait(lock, [this] { return closed_ || parts_.size() < capacity_; });
    if (closed_) return false;
    parts_.push_back(std::move(part));
    changed_.notify_all();
    return true;
  }

  std::optional<Part> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return closed_ || !parts_.empty(); });
    if (parts_.empty()) return std::nullopt;
    Part part = std::move(parts_.front());
    parts_.pop_front();
    changed_.notify_all();
    return part;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  void Cancel() {
    std::lock_guard lock(mu_);
    closed_ = true;
    parts_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Part> parts_;
  size_t capacity_;
  bool closed_ = false;
};

// The ETags of the parts sent so far, and the first failure.
class PartResults {
 public:
  void Set(int number, std::string etag) {
    std::lock_guard lock(mu_);
    // Keyed by number, so that parts finishing out of order, say 3 before 2, are still listed in
    // order by Etags.
    etags_[number] = std::move(etag);
  }
  // Keeps only the first failure; returns true for it.
  bool Fail(Error error) {
    std::lock_guard lock(mu_);
    if (error_) return false;
    error_ = std::move(error);
    return true;
  }
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::vector<std::string> Etags() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(etags_.size());
    for (auto& [number, etag] : etags_)
      out.push_back(etag);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<int, std::string> etags_;
  std::optional<Error> error_;
};

// Reads up to `size` bytes; less only at the end of the source.
Result<std::string> ReadPart(const ByteSource& source, size_t size) {
  std::string data(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    // A source may return less than asked, so reading goes on until the buffer is full or a read
    // returns 0: for a size of 8, reads of 5 and 3 make one part.
    auto n = source(std::span<char>(data.data() + filled, size - filled));
    if (!n) return n.error();
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return data;
}

}  // namespace

Uploader::Uploader(std::shared_ptr<const S3Client> client, UploaderOptions options)
    : client_(std::move(client)), options_(options) {}

Status Uploader::Upload(const Context& ctx, std::string_view key, const ByteSource& source,
                        std::string_view content_type) const {
  auto first = ReadPart(source, options_.part_size);
  if (!first) return first.error();
  if (first->size() < options_.part_size) return client_->PutObject(ctx, key, *first, content_type);
  // A full first part does not show whether more follows. With a part size of 8, a body of 8 bytes
  // still goes out as one PutObject, while 9 bytes become parts of 8 and 1.
  auto second = ReadPart(source, options_.part_size);
  if (!second) return second.error();
  if (second->empty()) return client_->PutObject(ctx, key, *first, content_type);

  auto upload_id = client_->CreateMultipartUpload(ctx, key, content_type);
  if (!upload_id) return upload_id.error();
  Status status =
      UploadMultipart(ctx, key, *upload_id, std::move(*first), std::move(*second), source);
  // Covers a failed completion as well as a failed part. The abort's own result is dropped, so the
  // caller sees the original error.
  if (!status) {
    auto abort_ctx = Context::Background().WithTimeout(kAbortTimeout);
    (void)client_->AbortMultipartUpload(abort_ctx, key, *upload_id);
  }
  return status;
}

Status Uploader::UploadMultipart(const Context& ctx, std::string_view key,
                                 std::string_view upload_id, std::string first, std::string second,
                                 const ByteSource& source) const {
  auto [parts_ctx, cancel_parts] = ctx.WithCancel();
  PartQueue queue(1);
  PartResults results;
  auto fail = [&](Error error) {
    // The failure is recorded before anything is cancelled, so errors that the cancellation causes
    // in other senders come later and are ignored.
    if (results.Fail(std::move(error))) {
      cancel_parts();
      queue.Cancel();
    }
  };
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < options_.concurrency; ++i) {
      senders.emplace_back([&, parts_ctx = parts_ctx] {
        while (auto part = queue.Pop()) {
          auto etag = client_->UploadPart(parts_ctx, key, upload_id, part->number, part->data);
          if (!etag) {
            fail(etag.error());
            return;
          }
          results.Set(part->number, std::move(*etag));
        }
      });
    }
    std::optional<std::string> next = std::move(first);
    std::optional<std::string> after = std::move(second);
    // next is the part to push, after the one Upload has read ahead. The source is read again only
    // once both are pushed, and an empty read ends the loop.
    for (int number = 1; next && !next->empty(); ++number) {
      if (number > options_.max_parts) {
        fail(Error("upload needs more than " + std::to_string(options_.max_parts) + " parts of " +
                   std::to_string(options_.part_size) + " bytes"));
        break;
      }
      // Push returns false only once a sender's failure has closed the queue, so the error is
      // already recorded.
      if (!queue.Push({number, std::move(*next)})) break;
      next = std::move(after);
      after.reset();
      if (next) continue;
      auto read = ReadPart(source, options_.part_size);
      if (!read) {
        fail(read.error());
        break;
      }
      next = std::move(*read);
    }
    // Without this, senders would wait in Pop for parts that never come, and the join at the end
    // of the block would hang.
    queue.Close();
  }  // the senders finish what is queued and are joined here
  if (auto error = results.error()) return *error;
  // No error after the join means that parts 1 to n all have an ETag, so index i holds part i + 1,
  // as the client expects.
  return client_->CompleteMultipartUpload(ctx, key, upload_id, results.Etags());
}

}  // namespace tarven::storage
