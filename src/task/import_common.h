// What the card and the device import tasks have in common: the payload {"task_id": n}, the
// uploaded file fetched into a temporary file that is removed again on every path, the outcome of
// a batch, and the rule that decides a finished job's status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "csv/byte_source.h"
#include "logger/logger.h"
#include "model/base.h"
#include "model/json_list.h"
#include "storage/service.h"
#include "taskq/handler.h"

namespace tarven::task {

// The two errors that fail an import job before its file is read.
inline const ErrorKind ErrStorageNotConfigured{"对象存储服务未配置"};
inline const ErrorKind ErrStorageKeyEmpty{"文件存储路径为空"};

// The outcome of one batch of an import: its counts and its items. Both lists start present and
// empty, so a batch without skipped or failed rows stores "[]" for them.
struct importResult {
  int successCount = 0;
  int skipCount = 0;
  int failCount = 0;
  model::ImportResultItems skippedItems{std::vector<model::ImportResultItem>{}};
  model::ImportResultItems failedItems{std::vector<model::ImportResultItem>{}};

  void addSkipped(int64_t line, std::string key, std::string msisdn, std::string reason);
  void addFailed(int64_t line, std::string key, std::string msisdn, std::string reason);
};

// The job id of an import task's payload, a JSON object whose "task_id" is a non-negative
// integer; other keys are ignored and a missing (or null) task_id, like the payload null, gives 0.
// Anything else fails: not JSON, not an object, a task_id of another type, negative, a fraction
// or beyond 64 bits.
Result<uint64_t> decodeImportTaskID(std::string_view payload);

// Logs a job that cannot be taken up and returns the error that gives the task up.
Error rejectImportJob(const logger::Logger& log, uint64_t id, const Error& cause);
// Logs a job that another run has taken up or finished.
void logImportJobSkipped(const logger::Logger& log, uint64_t id, int status);

// Fetches the object `key` into a temporary file and hands `read` the file's bytes. The file is
// closed and then removed whatever happens. Fails with ErrStorageNotConfigured when there is no
// storage, ErrStorageKeyEmpty when the key is empty, the storage error of the download, the
// system's error when the file cannot be opened, or what `read` returned.
Status readStoredFile(const Context& ctx, const storage::Service* storage, std::string_view key,
                      const std::function<Status(csv::ByteSource&)>& read);

// The status a job ends in once its rows were processed, and the message it is given.
struct ImportOutcome {
  int status;
  std::string_view error_message;  // empty unless the job failed
};
// Failed (4, "所有导入均失败") when some rows failed and none succeeded; otherwise completed (3).
ImportOutcome finalImportStatus(int success_count, int fail_count);

// Logs "下载或解析 CSV 失败" with task_id and error and returns the error, marked skip-retry, that
// gives the task up.
Error logUnusableImportFile(const logger::Logger& log, uint64_t id, const Error& cause);

}  // namespace tarven::task
