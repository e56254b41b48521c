// Read-only views of the card and device import jobs for the console and the metrics: pages of
// jobs with their counts (which grow while a job runs), the skipped and failed items of one job
// searched and paged in the database, and the number of jobs per status.
//
// Borrows the database handle, which must outlive it; safe for concurrent use. Every call runs
// with the caller's context (and so its deadline); errors are the data layer's, unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"

namespace tarven::admin {

enum class JobKind { kCard, kDevice };
enum class ItemList { kSkipped, kFailed };

struct ImportJob {
  int64_t id = 0;
  std::string task_no, batch_no, file_name, error_message;
  int status = 0;  // 1 pending, 2 processing, 3 completed, 4 failed
  int64_t total_count = 0, success_count = 0, skip_count = 0, fail_count = 0;
  std::optional<uint64_t> created_at_ms, started_at_ms, completed_at_ms;  // Unix milliseconds
};

struct JobQuery {
  int status = 0;      // 0: any
  std::string search;  // part of task_no, batch_no or file_name; "" matches all
  int64_t offset = 0, limit = 20;
};

struct ImportItem {
  std::string line, iccid, msisdn, reason;  // as stored; line is a decimal number
};

struct ItemQuery {
  // Matches the exact line number, or a part of the ICCID (device number), MSISDN or reason,
  // in any letter case. "" matches all.
  std::string search;
  int64_t offset = 0, limit = 50;
};

template <class T>
struct Page {
  int64_t total = 0;  // matching rows, of which `rows` are the requested slice
  std::vector<T> rows;
};

class ImportJobs {
 public:
  explicit ImportJobs(database::Executor& db) : db_(db) {}

  // Live jobs, newest first.
  Result<Page<ImportJob>> List(const Context& ctx, JobKind kind, const JobQuery& query);
  // Items of a live job in stored order; an empty page when there is no such job.
  Result<Page<ImportItem>> Items(const Context& ctx, JobKind kind, int64_t job_id, ItemList list,
                                 const ItemQuery& query);
  // Live jobs per status code.
  Result<std::map<int, int64_t>> CountByStatus(const Context& ctx, JobKind kind);

 private:
  database::Executor& db_;
};

}  // namespace tarven::admin
