/*
 * Carries the steps of an import run that don't depend on the type of the task store, leaving the
 * templates to the header. A run decodes its job id, reads the stored file through a callback,
 * gathers rejected rows in an importResult and turns the final counts into a status. Two of the
 * helpers log a cause and wrap it as skip-retry; the others return plain errors for the caller to
 * handle.
 */
#include "task/import_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarven::task {

namespace {

// Runs an action when the scope ends, on every path out of it.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  // Destructors are noexcept by default, so an action that throws would end the program.
  ~ScopeExit() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace

void importResult::addSkipped(int64_t line, std::string key, std::string msisdn,
                              std::string reason) {
  skippedItems.items->push_back(
      model::ImportResultItem{line, std::move(key), std::move(msisdn), std::move(reason)});
  ++skipCount;
}

void importResult::addFailed(int64_t line, std::string key, std::string msisdn,
                             std::string reason) {
  failedItems.items->push_back(
      model::ImportResultItem{line, std::move(key), std::move(msisdn), std::move(reason)});
  ++failCount;
}

Result<uint64_t> decodeImportTaskID(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed input yields a discarded value, which must be caught before the
  // type checks below.
  if (doc.is_discarded()) return Error("invalid JSON payload");
  if (doc.is_null()) return uint64_t{0};
  if (!doc.is_object()) return Error("payload is not a JSON object");
  auto it = doc.find("task_id");
  // The 0 is not rejected here; it goes on to the job lookup like any other id.
  if (it == doc.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // nlohmann reads non-negative integers as unsigned: anything else here is negative, a
  // fraction, too large for 64 bits (read as a float) or not a number at all.
  return Error("task_id is not a non-negative 64-bit integer");
}

Error rejectImportJob(const logger::Logger& log, uint64_t id, const Error& cause) {
  log.Error("获取导入任务失败", {logger::Uint("task_id", id), logger::Err(cause)});
  return Error::Wrap(taskq::kSkipRetry, "获取导入任务失败", cause);
}

void logImportJobSkipped(const logger::Logger& log, uint64_t id, int status) {
  log.Info("导入任务已处理，跳过", {logger::Uint("task_id", id), logger::Int("status", status)});
}

Status readStoredFile(const Context& ctx, const storage::Service* storage, std::string_view key,
                      const std::function<Status(csv::ByteSource&)>& read) {
  if (storage == nullptr) return Error(ErrStorageNotConfigured);
  if (key.empty()) return Error(ErrStorageKeyEmpty);
  Result<storage::TempFile> file = storage->DownloadToTemp(ctx, key);
  if (!file.ok()) return file.error();
  // Set up only once the download succeeded, as `file` holds no value before that.
  ScopeExit remove([&] { file->cleanup(); });
  const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error("open " + file->path + ": " + std::generic_category().message(errno));
  }
  // Declared after `remove`, so the file is closed before it is removed.
  ScopeExit close([fd] { ::close(fd); });
  csv::FdSource source(fd);
  // `source` and its descriptor end with this call, so `read` must not keep either.
  return read(source);
}

ImportOutcome finalImportStatus(int success_count, int fail_count) {
  // 0 successes with 3 failures fails the job; 1 with 99 completes it, and so does 0 with 0, as
  // when every row was skipped.
  if (fail_count > 0 && success_count == 0) {
    return {model::kImportTaskStatusFailed, "所有导入均失败"};
  }
  return {model::kImportTaskStatusCompleted, ""};
}

Error logUnusableImportFile(const logger::Logger& log, uint64_t id, const Error& cause) {
  log.Error("下载或解析 CSV 失败", {logger::Uint("task_id", id), logger::Err(cause)});
  return Error::Wrap(taskq::kSkipRetry, "下载或解析 CSV 失败", cause);
}

}  // namespace tarven::task
