// The worker's bookkeeping of import runs (tb_import_run, tb_import_run_batch; the tables, their
// states and what a crash leaves are in docs/imports.md, "Resuming an interrupted import").
//
// A run holds a job through its tb_import_run row and the epoch it was given when it took the job
// up or over; every transaction it writes in begins with Fence (or OpenBatch, which fences), so a
// run whose epoch was replaced writes nothing more. Staleness is judged on the database server's
// clock. One store serves one job table ("tb_iot_card_import_task" or "tb_device_import_task").
// Like every store: each operation is one statement, or one round trip of statements, with the
// caller's context; errors come back as the data layer gave them; safe for concurrent use when
// made on the DB handle. Operations marked "in a transaction" must run on a database::Tx.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/db.h"
#include "model/json_list.h"

namespace tarven::store {

// A job's claim as its tb_import_run row shows it.
struct ImportRunClaim {
  int64_t epoch = 0;
  std::string holder;
  bool stale = false;  // its heartbeat is older than the lease asked about, or it was released
};

// What a job's counts are, or what one stored batch counted.
struct ImportCounts {
  int total = 0;
  int success = 0;
  int skip = 0;
  int fail = 0;
};

// The opening of a batch's transaction.
struct ImportBatchOpening {
  bool fenced = false;  // the run still holds the job
  bool fresh = false;   // the batch was not stored yet (false: an earlier commit stored it)
};

// How the final item lists are ordered: card jobs by part (rejected records first) and batch,
// device jobs by line.
enum class ImportItemOrder { kByBatch, kByLine };

class ImportRunStore {
 public:
  ImportRunStore(database::Executor& db, std::string_view job_table);

  // Takes a pending job up: the job goes from status 1 to 2 (started_at set) only while it is
  // live and pending, and gets its claim with `holder`: epoch 1, or one more than a claim left by
  // an earlier attempt, whose batches are removed. The run's epoch, or none when the job was not
  // taken (not pending, missing or deleted).
  Result<std::optional<int64_t>> TakeUp(const Context& ctx, uint64_t job_id,
                                        std::string_view holder) const;
  // The job's claim; none when it has none. `lease`: how old a heartbeat may be and still count
  // as live.
  Result<std::optional<ImportRunClaim>> Claim(const Context& ctx, uint64_t job_id,
                                              std::chrono::milliseconds lease) const;
  // Takes over a job in status 2 whose claim is stale, or that has none: the claim row is locked,
  // found still stale, and given a new epoch and `holder`. The new epoch, or none when the claim
  // is live (or the job is not in status 2 any more).
  Result<std::optional<int64_t>> TakeOver(const Context& ctx, uint64_t job_id,
                                          std::string_view holder,
                                          std::chrono::milliseconds lease) const;
  // Renews the claim's heartbeat; false when the claim no longer has this epoch.
  Result<bool> Heartbeat(const Context& ctx, uint64_t job_id, int64_t epoch) const;
  // Marks the claim released (heartbeat -infinity), so that the next delivery takes over at once.
  Status Release(const Context& ctx, uint64_t job_id, int64_t epoch) const;

  // In a transaction: locks the claim row with this epoch FOR KEY SHARE until the transaction
  // ends; false when the claim no longer has this epoch (the job was taken over or finished).
  Result<bool> Fence(const Context& ctx, uint64_t job_id, int64_t epoch) const;
  // In a transaction, one round trip: Fence, and the empty row of batch `seq` (part 1) inserted
  // unless it exists.
  Result<ImportBatchOpening> OpenBatch(const Context& ctx, uint64_t job_id, int64_t epoch,
                                       int seq) const;
  // The statement that stores batch `seq` whole, with its counts (total unused) and items, unless
  // it is stored already (then it changes no row). Refused (a foreign-key violation) when the
  // claim no longer has this epoch; the check holds the claim row FOR KEY SHARE until the
  // transaction ends. For a transaction that writes the batch's rows in the same round trip.
  database::Statement RecordBatch(uint64_t job_id, int64_t epoch, int seq,
                                  const ImportCounts& counts,
                                  const model::ImportResultItems& skipped,
                                  const model::ImportResultItems& failed) const;
  // In a transaction, after OpenBatch: the batch's counts (total unused) and items.
  Status CloseBatch(const Context& ctx, uint64_t job_id, int seq, const ImportCounts& counts,
                    const model::ImportResultItems& skipped,
                    const model::ImportResultItems& failed) const;
  // The counts of the stored batches (part 1), by seq.
  Result<std::map<int, ImportCounts>> Batches(const Context& ctx, uint64_t job_id) const;
  // The counts of stored batch `seq`; none when it is not stored.
  Result<std::optional<ImportCounts>> Batch(const Context& ctx, uint64_t job_id, int seq) const;

  // In a transaction: removes the recorded rejected records (part 0).
  Status ClearRejected(const Context& ctx, uint64_t job_id) const;
  // In a transaction: records chunk `seq` of rejected records, all failed.
  Status AddRejected(const Context& ctx, uint64_t job_id, int64_t epoch, int seq,
                     const model::ImportResultItems& failed) const;
  // The job's counts so far, unless another transaction holds the job row (a long card-list
  // write): then nothing is written, at once, and false is returned.
  Result<bool> UpdateProgress(const Context& ctx, uint64_t job_id,
                              const ImportCounts& counts) const;
  // The statement of UpdateProgress; one row changed when it wrote.
  database::Statement Progress(uint64_t job_id, const ImportCounts& counts) const;

  // In a transaction, one round trip: the job's counts and its item lists put together from the
  // stored rows in `order`, then its status (3, or 4 with `error_message`) and completed_at, and
  // the job's rows of both tables removed.
  Status Finish(const Context& ctx, uint64_t job_id, const ImportCounts& counts,
                ImportItemOrder order, int status, std::string_view error_message) const;
  // In a transaction, one round trip: the job fails (status 4 with `error_message`) and its rows
  // of both tables are removed.
  Status Fail(const Context& ctx, uint64_t job_id, std::string_view error_message) const;
  // Removes the job's rows of both tables (a claim taken on a job that turned out finished).
  Status Forget(const Context& ctx, uint64_t job_id) const;

 private:
  // Reads the claim row with `epoch` FOR KEY SHARE: a row when the claim is still held.
  database::Statement FenceStatement(uint64_t job_id, int64_t epoch) const;
  // The stored batches by seq, or only batch `seq`.
  Result<std::map<int, ImportCounts>> ReadBatches(const Context& ctx, uint64_t job_id,
                                                  std::optional<int> seq) const;
  // Runs `statements` and then removes the job's rows of both tables, in one round trip.
  Status ExecForgetting(const Context& ctx, uint64_t job_id,
                        std::vector<database::Statement> statements) const;

  database::Executor* db_;
  std::string job_table_;
};

}  // namespace tarven::store
