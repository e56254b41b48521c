/*
 * Carries an import job from the first look at its status to its stored end. ImportJobClaimer
 * decides whether to take the job, wait, skip it or read it again; the ImportRun then writes under
 * the epoch of its claim. The order is loadStoredBatches, recordRejected, the batches, and last
 * finish or fail. Batches on several threads share totals_ under counts_mu_, and a batch enters it
 * through counted once it is known to be stored. concludeImportRun turns the run's last result
 * into what the queue is told and lets the claim go when the job stays unfinished.
 */
#include "task/import_run.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "database/errors.h"
#include "datapermission/datapermission.h"

namespace tarven::task {

namespace {

// Rejected records go to the database in chunks of this many items, so that neither side holds
// the items of a file with millions of them at once.
constexpr size_t kRejectedChunk = 10000;

model::ImportResultItem RejectedItem(const csv::RejectedRecord& record) {
  return {record.line, std::string(record.key), std::string(record.msisdn), record.Reason()};
}

// The batch's total is derived from its three outcomes: 97 succeeded, 2 skipped and 1 failed give
// {100, 97, 2, 1}.
store::ImportCounts CountsOf(const importResult& outcome) {
  return {outcome.successCount + outcome.skipCount + outcome.failCount, outcome.successCount,
          outcome.skipCount, outcome.failCount};
}

// Leaves `total` alone: in totals_ it is the row count of the whole job, set by recordRejected,
// while a batch carries only its own. Adding two batches of 100 would lift a job total of 250 to
// 450.
void Add(store::ImportCounts& totals, const store::ImportCounts& batch) {
  totals.success += batch.success;
  totals.skip += batch.skip;
  totals.fail += batch.fail;
}

std::string HostName() {
  // Zeroed, and one byte is kept back from gethostname, so the text ends in a null byte even when
  // a long name is cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace

bool worthRetrying(const Context& ctx, const Error& error, bool idempotent) {
  if (ctx.Done()) return false;
  return database::IsTransient(error) || (idempotent && error.Is(database::kCommitUnknown));
}

Status RetryPause::Wait(const Context& ctx, const logger::Logger& log, logger::Level level,
                        std::string_view message, uint64_t job_id, std::string_view step,
                        const Error& failure) {
  // With the default options the pauses are 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms
  // each time, since 6400 is capped. A success does not reset next_, so an object kept across
  // several steps goes on from its last pause.
  next_ = next_.count() == 0 ? options_.first_retry : std::min(2 * next_, options_.max_retry);
  log.Log(level, message,
          {logger::Uint("task_id", job_id), logger::String("step", step), logger::Err(failure),
           logger::Duration("retry_in", next_)});
  if (std::optional<Error> ended = ctx.SleepFor(next_)) return *ended;
  return Ok();
}

Status pauseAfterJobWriteFailure(const Context& ctx, RetryPause& pause, const logger::Logger& log,
                                 uint64_t job_id, std::string_view step, const Error& failure) {
  return pause.Wait(ctx, log, logger::Level::kError, "写入导入任务失败", job_id, step, failure);
}

Status pauseAfterStepFailure(const Context& ctx, RetryPause& pause, const logger::Logger& log,
                             uint64_t job_id, std::string_view step, const Error& failure) {
  return pause.Wait(ctx, log, logger::Level::kWarn, "导入任务数据库操作失败，稍后重试", job_id,
                    step, failure);
}

// The random part sets apart two runs of the same queue task in one process.
// ImportJobClaimer::Look relies on that: a claim whose holder equals its own text is taken as made
// by this very run.
std::string importRunHolder(std::string_view queue_task_id) {
  std::random_device random;
  // Two values of eight hex digits each and the terminating null fill the 17 bytes.
  char tag[17];
  std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
  return HostName() + "/" + std::to_string(::getpid()) + "/" + std::string(queue_task_id) + "/" +
         tag;
}

Error importInterrupted(const logger::Logger& log, uint64_t id, const Error& cause) {
  log.Warn("导入任务中断，等待再次投递后继续", {logger::Uint("task_id", id), logger::Err(cause)});
  return Error::Wrap("导入任务中断", cause);
}

Status concludeImportRun(const Context& ctx, ImportRun& run, const Status& ran,
                         const logger::Logger& log) {
  if (ran.ok() || ran.error().Is(taskq::kSkipRetry)) return ran;
  // Settled before the steps below because the job now belongs to another run: this one may
  // neither fail it nor release its claim.
  if (ran.error().Is(kImportClaimLost)) {
    log.Warn("导入任务已被其他运行接管，停止处理", {logger::Uint("task_id", run.job_id())});
    return Ok();
  }
  if (refusedByDatabase(ctx, ran.error())) return failRefusedImport(ctx, run, ran.error(), log);
  run.release();
  return importInterrupted(log, run.job_id(), ran.error());
}

Status failRefusedImport(const Context& ctx, ImportRun& run, const Error& refusal,
                         const logger::Logger& log) {
  log.Error("导入任务写入被数据库拒绝",
            {logger::Uint("task_id", run.job_id()), logger::Err(refusal)});
  const Error give_up = Error::Wrap(taskq::kSkipRetry, "导入任务写入被数据库拒绝", refusal);
  Status failed = run.fail(ctx, refusal.message());
  if (failed.ok()) return give_up;
  run.release();
  if (refusedByDatabase(ctx, failed.error())) return give_up;
  return importInterrupted(log, run.job_id(), failed.error());
}

Status failUnusableFile(const Context& ctx, ImportRun& run, const Error& cause,
                        const logger::Logger& log) {
  Error give_up = logUnusableImportFile(log, run.job_id(), cause);
  // The failed write's own error is passed on instead of give_up, so that concludeImportRun, given
  // this result, can still tell a lost claim or an interruption from a job that is done with.
  if (Status failed = run.fail(ctx, cause.message()); !failed.ok()) return failed;
  return give_up;
}

Status inSavepoint(const Context& ctx, database::Tx& tx, const std::function<Status()>& body) {
  if (Result<database::Rows> set = tx.Exec(ctx, {"SAVEPOINT piece", {}}); !set.ok()) {
    return set.error();
  }
  Status done = body();
  if (done.ok()) {
    Result<database::Rows> released = tx.Exec(ctx, {"RELEASE SAVEPOINT piece", {}});
    return released.ok() ? Ok() : Status(released.error());
  }
  // ROLLBACK TO undoes the body's work but keeps the savepoint itself, so it is released as well;
  // otherwise one would stay behind for each failed piece of the transaction.
  const database::Statement undo[] = {{"ROLLBACK TO SAVEPOINT piece", {}},
                                      {"RELEASE SAVEPOINT piece", {}}};
  // When the undo fails, its error replaces the body's, because the rest of the transaction can no
  // longer be counted on.
  if (Result<std::vector<database::Rows>> undone = tx.ExecBatch(ctx, undo); !undone.ok()) {
    return undone.error();
  }
  return done;
}

// kStatementError alone is not enough: a statement may also fail because the context ended or for
// a passing reason, and such a failure should lead to another attempt or a resumed job, not to a
// failed one.
bool refusedByDatabase(const Context& ctx, const Error& error) {
  return !ctx.Done() && error.Is(database::kStatementError) && !database::IsTransient(error);
}

ImportJobClaimer::ImportJobClaimer(const ImportRunDeps& deps, uint64_t id,
                                   std::string_view queue_task_id)
    : deps_(deps),
      id_(id),
      store_(deps.db, deps.job_table),
      holder_(importRunHolder(queue_task_id)) {}

// A takeover needs two looks. The first puts the epoch from TakeOver into held_ and answers
// kAgain; the second gets a status read after the claim was made. Only a job still processing then
// is taken, so one that its former holder finished in between is not worked through again.
Result<JobClaimStep> ImportJobClaimer::Look(const Context& ctx, int status) {
  if (held_ && status == model::kImportTaskStatusProcessing) {
    return JobClaimStep{JobClaimStep::kTaken, *held_, true};
  }
  if (held_) {
    // It finished while it was being taken over: the claim just made is not needed.
    if (Status s = store_.Forget(ctx, id_); !s.ok()) return s.error();
    held_.reset();
  }
  if (status == model::kImportTaskStatusPending) {
    Result<std::optional<int64_t>> taken = store_.TakeUp(ctx, id_, holder_);
    if (!taken.ok()) return taken.error();
    // No epoch means the job was not taken up, so the status passed in may be out of date and the
    // job has to be read again.
    if (!taken->has_value()) return JobClaimStep{JobClaimStep::kAgain};
    return JobClaimStep{JobClaimStep::kTaken, **taken, false};
  }
  if (status != model::kImportTaskStatusProcessing) {
    logImportJobSkipped(deps_.log, id_, status);
    return JobClaimStep{JobClaimStep::kSkip};
  }
  Result<std::optional<store::ImportRunClaim>> claim = store_.Claim(ctx, id_, deps_.options.lease);
  if (!claim.ok()) return claim.error();
  if (claim->has_value() && (*claim)->holder == holder_) {
    // This run's own take-up, whose answer was lost.
    return JobClaimStep{JobClaimStep::kTaken, (*claim)->epoch, false};
  }
  if (!claim->has_value() || (*claim)->stale) {
    Result<std::optional<int64_t>> over = store_.TakeOver(ctx, id_, holder_, deps_.options.lease);
    if (!over.ok()) return over.error();
    // May stay empty when the takeover did not succeed; the next look then judges the job and its
    // claim anew.
    held_ = *over;
    return JobClaimStep{JobClaimStep::kAgain};
  }
  if (!told_waiting_) {
    deps_.log.Info("导入任务正由其他运行处理，等待",
                   {logger::Uint("task_id", id_), logger::String("holder", (*claim)->holder)});
    told_waiting_ = true;
  }
  return JobClaimStep{JobClaimStep::kWait};
}

ImportRun::ImportRun(const ImportRunDeps& deps, const Context& ctx, uint64_t job_id, int64_t epoch,
                     bool resumed)
    : db_(deps.db),
      job_table_(deps.job_table),
      store_(deps.db, deps.job_table),
      log_(deps.log),
      options_(deps.options),
      rows_(deps.rows),
      job_id_(job_id),
      epoch_(epoch),
      resumed_(resumed),
      heartbeat_scope_(ctx.WithCancel()),
      heartbeat_([this] { heartbeatLoop(); }) {}

ImportRun::~ImportRun() {
  // heartbeatLoop watches only this context and not the jthread's own stop token, so without the
  // cancel the join could wait for as long as the claim is held.
  heartbeat_scope_.second();  // wakes the heartbeat thread, which is joined after this
}

void ImportRun::heartbeatLoop() {
  const Context& ctx = heartbeat_scope_.first;
  // SleepFor returns an error only when the context ended, which ends the loop. The first beat
  // comes one interval after the start. With the defaults, 2 s against a lease of 15 s, six missed
  // beats in a row (12 s) still fall within the lease.
  while (!ctx.SleepFor(options_.heartbeat)) {
    // A failure is tried at the next beat; a claim taken over shows at the next fence.
    Result<bool> held = store_.Heartbeat(ctx, job_id_, epoch_);
    if (held.ok() && !*held) return;
  }
}

// Rebuilds totals_ so that a resumed run goes on counting where the earlier one stopped: stored
// batches with 98 and 95 successes start it at 193. A second call would add the same batches
// again.
Status ImportRun::loadStoredBatches(const Context& ctx) {
  using Stored = std::map<int, store::ImportCounts>;
  Result<Stored> batches = retryRead<Stored>(ctx, options_, log_, job_id_, "stored_batches",
                                             [&] { return store_.Batches(ctx, job_id_); });
  if (!batches.ok()) return batches.error();
  const std::lock_guard lock(counts_mu_);
  for (const auto& [seq, batch] : *batches) {
    storedEarlier_.insert(seq);
    Add(totals_, batch);
  }
  if (resumed_) {
    log_.Info("继续处理中断的导入任务",
              {logger::Uint("task_id", job_id_),
               logger::Int("batches_done", static_cast<int64_t>(batches->size()))});
  }
  return Ok();
}

// Reads totals_ without counts_mu_, so it belongs after the last batch has been counted.
void ImportRun::logFinished(std::string_view message) const {
  log_.Info(message,
            {logger::Uint("task_id", job_id_), logger::Int("success_count", totals_.success),
             logger::Int("skip_count", totals_.skip), logger::Int("fail_count", totals_.fail)});
}

Status ImportRun::recordRejected(const Context& ctx, int total,
                                 const csv::RejectedRecords& rejected) {
  // Changed outside the repeated write, so a second attempt does not count the rejected records
  // twice. No lock is taken, which requires that no batch is running yet.
  totals_.total = total;
  totals_.fail += static_cast<int>(rejected.size());
  Status recorded = writeJob(ctx, "rejected_records", [&](database::Tx& tx) -> Status {
    const store::ImportRunStore in_tx(tx, job_table_);
    if (Status s = in_tx.ClearRejected(ctx, job_id_); !s.ok()) return s;
    model::ImportResultItems chunk{std::vector<model::ImportResultItem>{}};
    // Starts at 0 on every attempt, matching the rows just cleared. With 25000 rejected records,
    // chunks 0 and 1 hold 10000 items each and the flush after the loop writes chunk 2 with 5000.
    int seq = 0;
    auto flush = [&]() -> Status {
      Status added = in_tx.AddRejected(ctx, job_id_, epoch_, seq++, chunk);
      chunk.items->clear();
      return added;
    };
    for (const csv::RejectedRecord& record : rejected) {
      chunk.items->push_back(RejectedItem(record));
      if (chunk.items->size() == kRejectedChunk) {
        if (Status s = flush(); !s.ok()) return s;
      }
    }
    // No rejected records, or an exact multiple of the chunk size, leave nothing over, and no
    // empty chunk is written.
    if (!chunk.items->empty()) {
      if (Status s = flush(); !s.ok()) return s;
    }
    // Only an error counts here. When the counts were not written this time, later progress writes
    // and the end of the job bring them up to date.
    Result<bool> progress = in_tx.UpdateProgress(ctx, job_id_, totals_);
    if (!progress.ok()) return progress.error();
    return Ok();
  });
  if (!recorded.ok()) return recorded;
  // Starts the progress interval, so the first batches do not write the counts again at once.
  last_progress_ = std::chrono::steady_clock::now();
  // A resumed run stays silent, as the earlier run may have told the observer of the same records.
  if (!resumed_ && !rejected.empty() && rows_) rows_(0, 0, static_cast<int64_t>(rejected.size()));
  return Ok();
}

// The fence is the first thing done in the transaction, so the caller writes nothing under a claim
// that is already lost.
Result<database::Tx> ImportRun::beginFenced(const Context& ctx) {
  Result<database::Tx> tx = db_.Begin(ctx);
  if (!tx.ok()) return tx.error();
  Result<bool> fenced = store::ImportRunStore(*tx, job_table_).Fence(ctx, job_id_, epoch_);
  if (!fenced.ok()) return fenced.error();
  if (!*fenced) return Error(kImportClaimLost);
  return std::move(*tx);
}

Status ImportRun::writeJob(const Context& ctx, std::string_view step,
                           const std::function<Status(database::Tx&)>& write) {
  RetryPause pause(options_);
  for (;;) {
    // The transaction lives inside this lambda, so its object is gone before the pause instead of
    // being kept through it.
    Status done = [&]() -> Status {
      Result<database::Tx> tx = beginFenced(ctx);
      if (!tx.ok()) return tx.error();
      if (Status s = write(*tx); !s.ok()) return s;
      return tx->Commit(ctx);
    }();
    // The `true` rests on `write` being repeatable: after a commit of unknown outcome it runs
    // again, perhaps over its own stored result.
    if (done.ok() || !worthRetrying(ctx, done.error(), true)) return done;
    if (Status s = pauseAfterJobWriteFailure(ctx, pause, log_, job_id_, step, done.error());
        !s.ok()) {
      return s;
    }
  }
}

Result<store::ImportCounts> ImportRun::commitBatch(const Context& ctx, int seq,
                                                   const BatchFill& fill) {
  return commitBatchFrom(ctx, seq, fill, false);
}

Result<store::ImportCounts> ImportRun::commitBatchInOneTrip(const Context& ctx, int seq,
                                                            const importResult& planned,
                                                            const BatchWrite& write,
                                                            const BatchFill& fill) {
  RetryPause pause(options_);
  const store::ImportCounts batch = CountsOf(planned);
  for (;;) {
    Result<std::vector<database::Rows>> written = sendInOneTrip(seq, planned, batch, write);
    if (written.ok()) {
      // One affected row means this attempt recorded the batch. Otherwise an earlier attempt did
      // and its answer was lost before counted was reached, so the stored counts are read and
      // added now for the first time.
      if ((*written)[0].affected() == 1) return counted(batch);
      Result<store::ImportCounts> stored = storedBatch(ctx, seq);
      if (!stored.ok()) return stored.error();
      return counted(*stored);
    }
    // A refused row, or the claim gone (the batch's row refused): the way with a fence first.
    if (refusedByDatabase(ctx, written.error())) return commitBatchFrom(ctx, seq, fill, true);
    if (!worthRetrying(ctx, written.error(), true)) return written.error();
    if (Status s = pauseAfterStepFailure(ctx, pause, log_, job_id_, "batch", written.error());
        !s.ok()) {
      return s.error();
    }
  }
}

Result<std::vector<database::Rows>> ImportRun::sendInOneTrip(int seq, const importResult& planned,
                                                             const store::ImportCounts& batch,
                                                             const BatchWrite& write) {
  // The batch's row stays first and the counts second: results are read by these positions, [0] in
  // commitBatchInOneTrip and [1] below, so `write` has to return them in the same order.
  std::vector<database::Statement> ahead = {
      store_.RecordBatch(job_id_, epoch_, seq, batch, planned.skippedItems, planned.failedItems)};
  ProgressTurn progress(*this, batch);
  if (progress.counts()) ahead.push_back(store_.Progress(job_id_, *progress.counts()));
  Result<std::vector<database::Rows>> written = write(ahead);
  if (written.ok() && progress.counts() && (*written)[1].affected() == 1) progress.written();
  return written;
}

Result<store::ImportCounts> ImportRun::commitBatchFrom(const Context& ctx, int seq,
                                                       const BatchFill& fill, bool isolate) {
  RetryPause pause(options_);
  for (;;) {
    // `isolate` is passed by reference and stays set once tryBatch sets it, so an attempt after a
    // later passing failure does not go back to the form that was already refused.
    Result<std::optional<store::ImportCounts>> tried = tryBatch(ctx, seq, fill, isolate);
    if (tried.ok() && tried->has_value()) return counted(**tried);
    if (tried.ok()) continue;  // isolate is set now: again at once
    if (!worthRetrying(ctx, tried.error(), true)) return tried.error();
    if (Status s = pauseAfterStepFailure(ctx, pause, log_, job_id_, "batch", tried.error());
        !s.ok()) {
      return s.error();
    }
  }
}

Result<std::optional<store::ImportCounts>> ImportRun::tryBatch(const Context& ctx, int seq,
                                                               const BatchFill& fill,
                                                               bool& isolate) {
  using Outcome = std::optional<store::ImportCounts>;
  Result<database::Tx> tx = db_.Begin(ctx);
  if (!tx.ok()) return tx.error();
  const store::ImportRunStore in_tx(*tx, job_table_);
  Result<store::ImportBatchOpening> opening = in_tx.OpenBatch(ctx, job_id_, epoch_, seq);
  if (!opening.ok()) return opening.error();
  if (!opening->fenced) return Error(kImportClaimLost);
  if (!opening->fresh) {
    // An earlier attempt stored the batch; its commit answer was lost.
    (void)tx->Rollback(ctx);
    // Read through store_ and not through the transaction, which was ended first.
    Result<store::ImportCounts> stored = storedBatch(ctx, seq);
    if (!stored.ok()) return stored.error();
    return Outcome(*stored);
  }
  importResult outcome;
  if (Status filled = fill(*tx, outcome, isolate); !filled.ok()) {
    // With isolation already on, the request is returned as an error; otherwise a fill that keeps
    // asking for it would have commitBatchFrom repeat the batch without end or pause.
    if (!filled.error().Is(kIsolateRows) || isolate) return filled.error();
    isolate = true;
    return Outcome();
  }
  const store::ImportCounts batch = CountsOf(outcome);
  Status closed =
      in_tx.CloseBatch(ctx, job_id_, seq, batch, outcome.skippedItems, outcome.failedItems);
  if (!closed.ok()) return closed.error();
  // The turn is taken only after `fill`, so a slow batch does not keep the others from writing the
  // counts while its rows go in.
  ProgressTurn progress(*this, batch);
  bool shown = false;
  if (progress.counts()) {
    Result<bool> written = in_tx.UpdateProgress(ctx, job_id_, *progress.counts());
    if (!written.ok()) return written.error();
    shown = *written;
  }
  if (Status committed = tx->Commit(ctx); !committed.ok()) return committed.error();
  // Noted only after the commit: counts that were not committed must not push back the next write.
  if (shown) progress.written();
  return Outcome(batch);
}

Result<store::ImportCounts> ImportRun::storedBatch(const Context& ctx, int seq) {
  Result<std::optional<store::ImportCounts>> stored = retryRead<std::optional<store::ImportCounts>>(
      ctx, options_, log_, job_id_, "stored_batch",
      [&] { return store_.Batch(ctx, job_id_, seq); });
  if (!stored.ok()) return stored.error();
  // The batch was reported as stored, so a missing row contradicts that. The read itself succeeded
  // and is not tried again.
  if (!stored->has_value()) return Error("导入批次 " + std::to_string(seq) + " 的结果不存在");
  return **stored;
}

// Without a turn counts_ stays empty and the batch is stored without touching the job's counts; a
// last_progress_ never set counts as due. With a turn, 200 successes in totals_ and 97 in the
// batch give 297 in counts_, while totals_ stays at 200 until counted adds the batch.
ImportRun::ProgressTurn::ProgressTurn(ImportRun& run, const store::ImportCounts& batch)
    : run_(run) {
  const std::lock_guard lock(run_.counts_mu_);
  if (run_.progress_in_flight_) return;
  if (run_.last_progress_ &&
      std::chrono::steady_clock::now() - *run_.last_progress_ < run_.options_.progress) {
    return;
  }
  // The batches stored so far and this one: what the job shows once this batch commits. Batches
  // that commit meanwhile are shown by the next turn, taken after this one ended.
  counts_ = run_.totals_;
  Add(*counts_, batch);
  run_.progress_in_flight_ = true;
}

ImportRun::ProgressTurn::~ProgressTurn() {
  // A batch without a turn must not clear the flag, which may belong to another batch. When
  // nothing was written, last_progress_ stays as it is and the next batch may try at once.
  if (!counts_) return;
  const std::lock_guard lock(run_.counts_mu_);
  run_.progress_in_flight_ = false;
  if (written_) run_.last_progress_ = std::chrono::steady_clock::now();
}

store::ImportCounts ImportRun::counted(const store::ImportCounts& batch) {
  const std::lock_guard lock(counts_mu_);
  Add(totals_, batch);
  // Called with counts_mu_ held, which is what keeps the observer to one call at a time. The mutex
  // is not recursive, so an observer that stored a batch of this run from here would deadlock.
  if (rows_) rows_(batch.success, batch.skip, batch.fail);
  return batch;
}

Status ImportRun::end(const Context& ctx, std::string_view step,
                      const std::function<Status(store::ImportRunStore&)>& write) {
  Status ended = writeJob(ctx, step, [&](database::Tx& tx) {
    store::ImportRunStore in_tx(tx, job_table_);
    return write(in_tx);
  });
  if (ended.ok() || !ended.error().Is(kImportClaimLost)) return ended;
  // No claim at all: an earlier attempt, whose commit answer was lost, ended the job.
  Result<std::optional<store::ImportRunClaim>> claim =
      retryRead<std::optional<store::ImportRunClaim>>(ctx, options_, log_, job_id_, "claim", [&] {
        return store_.Claim(ctx, job_id_, options_.lease);
      });
  if (!claim.ok()) return claim.error();
  // A claim that still exists is held by another run, so the loss stands and is returned.
  return claim->has_value() ? ended : Ok();
}

Status ImportRun::finish(const Context& ctx, store::ImportItemOrder order) {
  // Skipped rows do not decide the status: 0 succeeded, 10 skipped and 0 failed ends in 3, while
  // one failed row among them makes it 4. totals_ is read without the lock, so all batches must
  // have been counted.
  const ImportOutcome outcome = finalImportStatus(totals_.success, totals_.fail);
  return end(ctx, "finish", [&](store::ImportRunStore& in_tx) {
    return in_tx.Finish(ctx, job_id_, totals_, order, outcome.status, outcome.error_message);
  });
}

Status ImportRun::fail(const Context& ctx, std::string_view message) {
  return end(ctx, "fail",
             [&](store::ImportRunStore& in_tx) { return in_tx.Fail(ctx, job_id_, message); });
}

void ImportRun::release() {
  // Built from the background context because the run's own may have ended already, and a release
  // under it could not be relied on. If the release fails, the claim can still be taken over once
  // its lease has run out, 15 s by default.
  const Context ctx =
      datapermission::SkipDataPermission(Context::Background().WithTimeout(options_.release_limit));
  if (Status s = store_.Release(ctx, job_id_, epoch_); !s.ok()) {
    log_.Warn("释放导入任务失败", {logger::Uint("task_id", job_id_), logger::Err(s.error())});
  }
}

}  // namespace tarven::task
