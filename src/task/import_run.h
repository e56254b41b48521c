// One run of an import job, from the moment it holds the job to its end: the claim that keeps
// every other run away (renewed by a heartbeat thread), the fenced transactions it writes in, the
// batches stored together with their outcome, the job's counts as they grow, and the end. What
// the tables hold and what an interruption leaves behind is in docs/imports.md, "Resuming an
// interrupted import"; this is the code that keeps to it.
//
// Failures of the connection rather than of the data (database::IsTransient) are tried again
// after a pause growing from options.first_retry to options.max_retry, for as long as the
// context lives; refusals of the data are not. A run whose claim was taken over fails every
// write with kImportClaimLost and writes nothing more. Used by the handler thread of its run;
// batches may be stored from several threads at once (the heartbeat thread only renews the
// claim).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "csv/rejected_records.h"
#include "database/db.h"
#include "logger/logger.h"
#include "model/base.h"
#include "store/import_run_store.h"
#include "task/import_common.h"

namespace tarven::task {

// The run's claim was taken over (or the job finished) by another run.
inline const ErrorKind kImportClaimLost{"导入任务已被其他运行接管"};
// Returned by a batch's fill when the database refused some of its rows: the batch is written
// again, in a fresh transaction, with the refused rows isolated.
inline const ErrorKind kIsolateRows{"batch rows refused"};

struct ImportRunOptions {
  // A claim whose heartbeat is older than this may be taken over.
  std::chrono::milliseconds lease{15000};
  std::chrono::milliseconds heartbeat{2000};
  // How often a delivery that waits for a live claim looks again.
  std::chrono::milliseconds recheck{1000};
  // The least time between two writes of the job's counts while batches run.
  std::chrono::milliseconds progress{1000};
  // Pauses after a passing failure: the first, doubled after each further failure up to the last.
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds max_retry{5000};
  // How long a run that ends unfinished may take to release its claim.
  std::chrono::milliseconds release_limit{1000};
};

// Told of the rows of every stored batch, and once of the records the parser rejected (as
// failed), by outcome. May be empty. Called on the thread that stored the batch, one call at a
// time.
using ImportRowsObserver = std::function<void(int64_t success, int64_t skip, int64_t fail)>;

// What a run needs besides its job; all of it must outlive the run.
struct ImportRunDeps {
  database::DB& db;
  std::string_view job_table;  // the job's table: "tb_iot_card_import_task" or the device one
  const logger::Logger& log;
  const ImportRunOptions& options;
  const ImportRowsObserver& rows;
};

// Whether a failed step is worth trying again: a passing failure of the connection while the
// context lives; `idempotent` steps (whose repeat finds out what an earlier attempt stored) also
// after a commit whose outcome stayed unknown.
bool worthRetrying(const Context& ctx, const Error& error, bool idempotent);

// The pauses between the attempts of one step.
class RetryPause {
 public:
  explicit RetryPause(const ImportRunOptions& options) : options_(options) {}
  // Logs the failed attempt (`level`, `message` with task_id, step and error) and waits; the
  // context's error when it ends first.
  Status Wait(const Context& ctx, const logger::Logger& log, logger::Level level,
              std::string_view message, uint64_t job_id, std::string_view step,
              const Error& failure);

 private:
  const ImportRunOptions& options_;
  std::chrono::milliseconds next_{0};
};

// Logs a failed attempt at a write of the job row and waits: ERROR "写入导入任务失败".
Status pauseAfterJobWriteFailure(const Context& ctx, RetryPause& pause, const logger::Logger& log,
                                 uint64_t job_id, std::string_view step, const Error& failure);
// Logs a failed attempt at another step of a run and waits: WARN
// "导入任务数据库操作失败，稍后重试".
Status pauseAfterStepFailure(const Context& ctx, RetryPause& pause, const logger::Logger& log,
                             uint64_t job_id, std::string_view step, const Error& failure);

// `read` tried until it succeeds, fails for good, or the context ends (then its error).
template <class T>
Result<T> retryRead(const Context& ctx, const ImportRunOptions& options, const logger::Logger& log,
                    uint64_t job_id, std::string_view step,
                    const std::function<Result<T>()>& read) {
  RetryPause pause(options);
  for (;;) {
    Result<T> got = read();
    if (got.ok() || !worthRetrying(ctx, got.error(), true)) return got;
    if (Status s = pauseAfterStepFailure(ctx, pause, log, job_id, step, got.error()); !s.ok()) {
      return s.error();
    }
  }
}

// The text by which a run's claim names its holder: host, process, queue task and a random part.
std::string importRunHolder(std::string_view queue_task_id);

class ImportRun {
 public:
  using BatchFill = std::function<Status(database::Tx& tx, importResult& outcome, bool isolate)>;
  // Sends `ahead` and then the rows of a batch in one round trip and one transaction; the rows
  // of `ahead`.
  using BatchWrite = std::function<Result<std::vector<database::Rows>>(
      std::span<const database::Statement> ahead)>;

  // Holds job `job_id` with `epoch`; `resumed` when the run took over an interrupted job. The
  // heartbeat thread renews the claim until the run ends or `ctx` does.
  ImportRun(const ImportRunDeps& deps, const Context& ctx, uint64_t job_id, int64_t epoch,
            bool resumed);
  ~ImportRun();
  ImportRun(const ImportRun&) = delete;
  ImportRun& operator=(const ImportRun&) = delete;

  uint64_t job_id() const { return job_id_; }

  // The batches an earlier run stored, added to the counts. Called first, before anything is
  // written. A run that took the job over says so in the log (INFO "继续处理中断的导入任务" with
  // task_id and batches_done).
  Status loadStoredBatches(const Context& ctx);
  // Whether an earlier run stored batch `seq` (as loadStoredBatches found). Batches stored from
  // several threads need not have been stored in order, so a run may have left gaps.
  bool storedEarlier(int seq) const { return storedEarlier_.contains(seq); }
  // Logs INFO `message` (the import's "…导入任务完成") with task_id and the job's counts.
  void logFinished(std::string_view message) const;
  // Records the rejected records as failed items (replacing what an earlier run recorded), with
  // the job's total and its counts so far, in one transaction.
  Status recordRejected(const Context& ctx, int total, const csv::RejectedRecords& rejected);
  // Runs `write` in a fenced transaction and commits it, trying again after passing failures;
  // `write` must give the same result when repeated. The one call that may run on a second
  // thread beside the others (it touches nothing of the run but its claim).
  Status writeJob(const Context& ctx, std::string_view step,
                  const std::function<Status(database::Tx&)>& write);
  // commitBatch and commitBatchInOneTrip may run on several threads at once, each batch on a
  // connection of its own; at most one of them at a time writes the job's counts, which are
  // therefore always those of stored batches and never go down.
  //
  // Stores batch `seq` in one transaction: the fence and the batch's row, `fill` (which writes
  // the batch's rows and says how they ended), the outcome and, when due, the job's counts. The
  // batch's counts, also when an earlier attempt whose commit answer was lost stored it. `fill`
  // starts from an empty outcome on every attempt; it returns kIsolateRows (or an error wrapping
  // it) to be called again with `isolate` true in a fresh transaction.
  Result<store::ImportCounts> commitBatch(const Context& ctx, int seq, const BatchFill& fill);
  // Stores batch `seq` in one round trip, for a batch whose rows all go out at once: `write`
  // sends the batch's row with `planned` (its outcome when every row goes in), the job's counts
  // when due, and the rows; the batch's row is refused when the claim is gone. When the database
  // refuses anything, the batch is stored as commitBatch does, `fill` called with isolate set.
  Result<store::ImportCounts> commitBatchInOneTrip(const Context& ctx, int seq,
                                                   const importResult& planned,
                                                   const BatchWrite& write, const BatchFill& fill);
  // Finishes the job from its stored rows (status 3, or 4 when rows failed and none succeeded).
  Status finish(const Context& ctx, store::ImportItemOrder order);
  // Fails the job with `message` (status 4).
  Status fail(const Context& ctx, std::string_view message);
  // Lets the claim go at once, so that the next delivery takes over without waiting: for a run
  // that ends unfinished. Bounded by options.release_limit; a failure is only logged.
  void release();

 private:
  // Begins a transaction and fences it; kImportClaimLost when the claim is gone.
  Result<database::Tx> beginFenced(const Context& ctx);
  // The end (Finish or Fail) in a fenced transaction; a claim found gone because an earlier
  // attempt's commit went through counts as done.
  Status end(const Context& ctx, std::string_view step,
             const std::function<Status(store::ImportRunStore&)>& write);
  Result<store::ImportCounts> commitBatchFrom(const Context& ctx, int seq, const BatchFill& fill,
                                              bool isolate);
  // One attempt of commitBatchInOneTrip: `write` with the batch's row and, when it is this
  // batch's turn, the job's counts. The turn ends with the attempt, so that the long way a
  // refusal leads to (and the other batches in flight) can write the counts again.
  Result<std::vector<database::Rows>> sendInOneTrip(int seq, const importResult& planned,
                                                    const store::ImportCounts& batch,
                                                    const BatchWrite& write);
  // One attempt of commitBatch; none when it is to be tried again at once (isolate set).
  Result<std::optional<store::ImportCounts>> tryBatch(const Context& ctx, int seq,
                                                      const BatchFill& fill, bool& isolate);
  // The counts a batch stored earlier (whose commit answer was lost) left.
  Result<store::ImportCounts> storedBatch(const Context& ctx, int seq);
  // The turn of a batch's transaction to write the job's counts: the counts with the batch
  // added, when they are due to be shown and no other batch in flight is writing them. Ends
  // with the batch's attempt.
  class ProgressTurn {
   public:
    ProgressTurn(ImportRun& run, const store::ImportCounts& batch);
    ~ProgressTurn();
    ProgressTurn(const ProgressTurn&) = delete;
    ProgressTurn& operator=(const ProgressTurn&) = delete;
    const std::optional<store::ImportCounts>& counts() const { return counts_; }
    // The counts were written (the job's row was not locked): the next are due a while later.
    void written() { written_ = true; }

   private:
    ImportRun& run_;
    std::optional<store::ImportCounts> counts_;
    bool written_ = false;
  };
  // Adds a stored batch to the totals and tells the observer; returns it.
  store::ImportCounts counted(const store::ImportCounts& batch);
  void heartbeatLoop();

  database::DB& db_;
  const std::string job_table_;
  const store::ImportRunStore store_;
  const logger::Logger& log_;
  const ImportRunOptions& options_;
  const ImportRowsObserver& rows_;
  const uint64_t job_id_;
  const int64_t epoch_;
  const bool resumed_;
  std::set<int> storedEarlier_;  // set before the batches run, read only after that

  std::mutex counts_mu_;  // guards the three below
  store::ImportCounts totals_;
  std::optional<std::chrono::steady_clock::time_point> last_progress_;
  bool progress_in_flight_ = false;

  // The heartbeat thread: its context ends with the run, which also ends its sleep between beats.
  const std::pair<Context, Context::Canceler> heartbeat_scope_;
  std::jthread heartbeat_;  // last: started once everything above is set
};

// The job and the run that holds it.
template <class Job>
struct AcquiredImport {
  Job job;
  std::unique_ptr<ImportRun> run;
};

// The error of a run that stopped before the job was finished (its context ended, or a step
// kept failing): logged as WARN "导入任务中断，等待再次投递后继续"; not marked skip-retry, so that
// the queue delivers the task again and the next delivery resumes the job.
Error importInterrupted(const logger::Logger& log, uint64_t id, const Error& cause);

// What a handler returns for a run that ended with `ran`: success; the error of a job whose file
// could not be used (marked skip-retry, the job failed); success when another run took the job
// over (logged WARN "导入任务已被其他运行接管，停止处理"); for a write the database refused (which
// every delivery would meet again), what failRefusedImport returns; otherwise the claim is
// released and the error of importInterrupted returned, so that the job is resumed.
Status concludeImportRun(const Context& ctx, ImportRun& run, const Status& ran,
                         const logger::Logger& log);

// A job one of whose writes the database refused: logged as ERROR "导入任务写入被数据库拒绝",
// failed with the refusal's text, and the task given up (an error marked skip-retry). Given up
// too, the claim released, when the database refuses that write as well (the job then stays in
// status 2, as one whose retries are used up); when that write fails otherwise, the run ends as
// an interrupted one.
Status failRefusedImport(const Context& ctx, ImportRun& run, const Error& refusal,
                         const logger::Logger& log);

// A job whose file cannot be fetched or parsed: logged as "下载或解析 CSV 失败", failed with the
// error's text, and the task given up (the error marked skip-retry); the failure of that write
// instead, when it cannot be made.
Status failUnusableFile(const Context& ctx, ImportRun& run, const Error& cause,
                        const logger::Logger& log);

// Runs `body` under a savepoint of `tx`: released when it succeeds, rolled back to (the rest of
// the transaction stays usable) when it fails, whose error is then returned.
Status inSavepoint(const Context& ctx, database::Tx& tx, const std::function<Status()>& body);

// True for a refusal of the data (a constraint, a value too long) by the database, the kind of
// failure that isolating the refused rows can narrow down.
bool refusedByDatabase(const Context& ctx, const Error& error);

// What one look at a job decided.
struct JobClaimStep {
  enum Kind {
    kTaken,  // this run holds the job with `epoch`
    kSkip,   // the job is finished (logged "导入任务已处理，跳过")
    kWait,   // another run holds the job live
    kAgain,  // read the job again at once
  } kind = kAgain;
  int64_t epoch = 0;
  bool resumed = false;  // taken over from an interrupted run
};

// The decisions of acquireImportJob, one look at the job at a time.
class ImportJobClaimer {
 public:
  ImportJobClaimer(const ImportRunDeps& deps, uint64_t id, std::string_view queue_task_id);

  // For the job just read in `status`: takes it up (status 1), takes it over (status 2, claim
  // stale or missing; then kAgain, and the next look, on a fresh read, confirms it), waits (claim
  // live; logged once) or skips it (status 3 or 4, or a job that finished while it was taken
  // over, whose claim is then removed). A take-up whose answer was lost is found by the holder
  // on the next look.
  Result<JobClaimStep> Look(const Context& ctx, int status);

 private:
  const ImportRunDeps& deps_;
  const uint64_t id_;
  const store::ImportRunStore store_;
  const std::string holder_;
  std::optional<int64_t> held_;  // a takeover not yet confirmed by a fresh read of the job
  bool told_waiting_ = false;
};

// Takes import job `id` for this run: read with `readJob` (a store's GetByID or the like) and
// taken up, or over, as ImportJobClaimer decides; while another run holds the job live, looks
// again every options.recheck. Passing failures are tried again. Returns the job (status 2) with
// its run; no job when it is finished; an error marked skip-retry when the job cannot be read or
// taken for good (logged "获取导入任务失败"); or, when the context ended first, the error of
// importInterrupted.
template <class Job>
Result<std::optional<AcquiredImport<Job>>> acquireImportJob(
    const Context& ctx, const ImportRunDeps& deps, uint64_t id, std::string_view queue_task_id,
    const std::function<Result<Job>(const Context&, uint64_t)>& readJob) {
  using Acquired = std::optional<AcquiredImport<Job>>;
  ImportJobClaimer claimer(deps, id, queue_task_id);
  RetryPause pause(deps.options);
  for (;;) {
    Result<Job> job = readJob(ctx, id);
    Result<JobClaimStep> step =
        job.ok() ? claimer.Look(ctx, job->status) : Result<JobClaimStep>(job.error());
    if (!step.ok()) {
      if (ctx.Done()) return importInterrupted(deps.log, id, step.error());
      if (!worthRetrying(ctx, step.error(), true)) {
        return rejectImportJob(deps.log, id, step.error());
      }
      if (Status s = pauseAfterStepFailure(ctx, pause, deps.log, id, "take_up", step.error());
          !s.ok()) {
        return importInterrupted(deps.log, id, s.error());
      }
      continue;
    }
    switch (step->kind) {
      case JobClaimStep::kTaken: {
        job->status = model::kImportTaskStatusProcessing;
        auto run = std::make_unique<ImportRun>(deps, ctx, id, step->epoch, step->resumed);
        return Acquired(AcquiredImport<Job>{std::move(*job), std::move(run)});
      }
      case JobClaimStep::kSkip:
        return Acquired();
      case JobClaimStep::kWait:
        if (auto ended = ctx.SleepFor(deps.options.recheck)) {
          return importInterrupted(deps.log, id, *ended);
        }
        break;
      case JobClaimStep::kAgain:
        break;
    }
  }
}

}  // namespace tarven::task
