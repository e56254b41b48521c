/*
 * Tracks who runs an import job and what its batches have done, so that another worker can carry
 * on with it. The claim is a row of tb_import_run whose epoch grows with each change of holder;
 * TakeUp and TakeOver hand it out, and Heartbeat, Release and Fence act only while it matches.
 * Results collect in tb_import_run_batch, rejected items in part 0 and batches in part 1. Finish
 * merges their items into the job's row; Finish, Fail and Forget delete the claim and the batches.
 */
#include "store/import_run_store.h"

#include <chrono>

#include "database/row_reader.h"
#include "model/base.h"
#include "store/statement_parts.h"

namespace tarven::store {

using database::Arg;
using database::Statement;

namespace {

Arg LeaseArg(std::chrono::milliseconds lease) {
  return Arg::Int(lease.count());
}

// The worker's clock, used for the job's own row. Heartbeats and leases are compared by the
// database's now() alone, so workers with differing clocks agree on what is stale.
Arg Now() {
  return Arg::At(std::chrono::system_clock::now());
}

// The stored items of a job, one list column of tb_import_run_batch put together in `order`.
std::string AggregatedItems(std::string_view column, ImportItemOrder order) {
  const std::string_view by = order == ImportItemOrder::kByLine
                                  ? "(e.item->>'line')::bigint, b.part, b.seq, e.ord"
                                  : "b.part, b.seq, e.ord";
  // COALESCE is needed because jsonb_agg over no rows gives null instead of an empty list. $5 and
  // $6 are fixed in the text, so the statement around it must pass the job table and the job id at
  // those positions.
  std::string sql = "(SELECT COALESCE(jsonb_agg(e.item ORDER BY ";
  sql.append(by).append("), '[]'::jsonb) FROM tb_import_run_batch b CROSS JOIN LATERAL ");
  sql.append("jsonb_array_elements(b.").append(column);
  sql += ") WITH ORDINALITY AS e(item, ord) WHERE b.job_table = $5 AND b.job_id = $6)";
  return sql;
}

// The total is not stored per batch but summed: 7 successes, 2 skips and 1 failure give 10.
Status ReadCounts(const database::Rows& rows, int row, int& seq, ImportCounts& c) {
  Status read = database::RowReader(rows, row).Read(seq, c.success, c.skip, c.fail);
  if (!read.ok()) return read;
  c.total = c.success + c.skip + c.fail;
  return Ok();
}

}  // namespace

// job_table_ is spliced into the SQL, as a table name cannot be a parameter, and is also the
// job_table value that keeps equal ids of different job tables apart.
ImportRunStore::ImportRunStore(database::Executor& db, std::string_view job_table)
    : db_(&db), job_table_(job_table) {}

Result<std::optional<int64_t>> ImportRunStore::TakeUp(const Context& ctx, uint64_t job_id,
                                                      std::string_view holder) const {
  // One statement moves the job from status 1 to 2, deletes the batches of an earlier run and
  // writes the claim. Of two workers calling at once, the second finds status 2 and gets no row. A
  // first claim has epoch 1; a leftover claim at epoch 3 becomes 4, which shuts out its former
  // holder. Nothing reads the cleared part, yet PostgreSQL runs it, and without it old batches
  // would pass for work of the new run.
  Statement st{
      "WITH taken AS (UPDATE " + job_table_ +
          " SET status = 2, started_at = $1, updated_at = $1 WHERE id = $2 AND status = 1 AND "
          "deleted_at IS NULL RETURNING id), "
          "cleared AS (DELETE FROM tb_import_run_batch b USING taken "
          "WHERE b.job_table = $3::varchar AND b.job_id = taken.id) "
          "INSERT INTO tb_import_run AS r (job_table, job_id, epoch, holder, heartbeat_at, "
          "started_at) SELECT $3::varchar, id, 1, $4::varchar, now(), now() FROM taken "
          "ON CONFLICT (job_table, job_id) DO UPDATE SET epoch = r.epoch + 1, "
          "holder = EXCLUDED.holder, heartbeat_at = EXCLUDED.heartbeat_at, "
          "started_at = EXCLUDED.started_at RETURNING epoch",
      {Now(), IdArg(job_id), Arg::Text(job_table_), Arg::Text(holder)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return std::optional<int64_t>();
  int64_t epoch = 0;
  if (Status s = database::RowReader(*rows, 0).Read(epoch); !s.ok()) return s.error();
  return std::optional<int64_t>(epoch);
}

Result<std::optional<ImportRunClaim>> ImportRunStore::Claim(const Context& ctx, uint64_t job_id,
                                                            std::chrono::milliseconds lease) const {
  // Takes no lock, so the answer may be out of date when it is used; TakeOver judges the staleness
  // again.
  Statement st{
      "SELECT epoch, holder, heartbeat_at < now() - $3::bigint * interval '1 millisecond' "
      "FROM tb_import_run WHERE job_table = $1 AND job_id = $2",
      {Arg::Text(job_table_), IdArg(job_id), LeaseArg(lease)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return std::optional<ImportRunClaim>();
  ImportRunClaim claim;
  Status read = database::RowReader(*rows, 0).Read(claim.epoch, claim.holder, claim.stale);
  if (!read.ok()) return read.error();
  return std::optional<ImportRunClaim>(std::move(claim));
}

Result<std::optional<int64_t>> ImportRunStore::TakeOver(const Context& ctx, uint64_t job_id,
                                                        std::string_view holder,
                                                        std::chrono::milliseconds lease) const {
  // The lock makes the takeover wait for every transaction of the holder in flight (they hold
  // the row FOR KEY SHARE); the staleness is judged again on the row as it is then.
  Statement stale{
      "WITH stale AS (SELECT job_table, job_id FROM tb_import_run WHERE job_table = $1 AND "
      "job_id = $2 AND heartbeat_at < now() - $4::bigint * interval '1 millisecond' FOR UPDATE) "
      "UPDATE tb_import_run r SET epoch = r.epoch + 1, holder = $3, heartbeat_at = now(), "
      "started_at = now() FROM stale WHERE r.job_table = stale.job_table AND "
      "r.job_id = stale.job_id RETURNING r.epoch",
      {Arg::Text(job_table_), IdArg(job_id), Arg::Text(holder), LeaseArg(lease)}};
  // A job left in status 2 without a claim (by a worker that kept none) is taken at once.
  Statement unclaimed{
      "INSERT INTO tb_import_run (job_table, job_id, epoch, holder, heartbeat_at, started_at) "
      "SELECT $1::varchar, id, 1, $3::varchar, now(), now() FROM " +
          job_table_ +
          " WHERE id = $2 AND status = 2 AND deleted_at IS NULL "
          "ON CONFLICT (job_table, job_id) DO NOTHING RETURNING epoch",
      {Arg::Text(job_table_), IdArg(job_id), Arg::Text(holder)}};
  // The second statement can succeed only when there is no claim row, since ON CONFLICT leaves an
  // existing one alone. No epoch from either means that the claim is still fresh, or that there is
  // no claim and no live job in status 2. Stored batches are kept, unlike in TakeUp, so the new
  // holder can skip them.
  for (const Statement* st : {&stale, &unclaimed}) {
    Result<database::Rows> rows = db_->Exec(ctx, *st);
    if (!rows.ok()) return rows.error();
    if (rows->size() == 0) continue;
    int64_t epoch = 0;
    if (Status s = database::RowReader(*rows, 0).Read(epoch); !s.ok()) return s.error();
    return std::optional<int64_t>(epoch);
  }
  return std::optional<int64_t>();
}

Result<bool> ImportRunStore::Heartbeat(const Context& ctx, uint64_t job_id, int64_t epoch) const {
  Statement st{
      "UPDATE tb_import_run SET heartbeat_at = now() WHERE job_table = $1 AND job_id = $2 AND "
      "epoch = $3",
      {Arg::Text(job_table_), IdArg(job_id), Arg::Int(epoch)}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  // False tells the caller that the epoch has moved on or the claim is gone: it no longer holds
  // the job.
  return rows->affected() == 1;
}

Status ImportRunStore::Release(const Context& ctx, uint64_t job_id, int64_t epoch) const {
  // Minus infinity is older than any lease, so TakeOver succeeds without waiting one out. The row
  // stays, so the epoch keeps counting. No Heartbeat may follow with the same epoch, because it
  // would make the claim fresh again.
  return ExecOnly(*db_, ctx,
                  Statement{"UPDATE tb_import_run SET heartbeat_at = '-infinity' WHERE "
                            "job_table = $1 AND job_id = $2 AND epoch = $3",
                            {Arg::Text(job_table_), IdArg(job_id), Arg::Int(epoch)}});
}

// FOR KEY SHARE holds off the FOR UPDATE of TakeOver until the transaction ends, yet lets
// Heartbeat update the row from another connection. Outside a transaction the lock would end with
// the statement and protect no later write.
Statement ImportRunStore::FenceStatement(uint64_t job_id, int64_t epoch) const {
  return {
      "SELECT 1 FROM tb_import_run WHERE job_table = $1 AND job_id = $2 AND epoch = $3 "
      "FOR KEY SHARE",
      {Arg::Text(job_table_), IdArg(job_id), Arg::Int(epoch)}};
}

Result<bool> ImportRunStore::Fence(const Context& ctx, uint64_t job_id, int64_t epoch) const {
  Result<database::Rows> rows = db_->Exec(ctx, FenceStatement(job_id, epoch));
  if (!rows.ok()) return rows.error();
  return rows->size() == 1;
}

Result<ImportBatchOpening> ImportRunStore::OpenBatch(const Context& ctx, uint64_t job_id,
                                                     int64_t epoch, int seq) const {
  // Belongs in the transaction that does the batch's work and calls CloseBatch: a rollback then
  // removes the opened row too, and the batch can be opened again.
  const Statement statements[] = {
      FenceStatement(job_id, epoch),
      // Only while fenced (the row is locked by the statement before, so it cannot change
      // between the two). A batch whose earlier transaction is still finishing is waited for.
      {"INSERT INTO tb_import_run_batch (job_table, job_id, part, seq, epoch) "
       "SELECT $1::varchar, $2::bigint, 1, $3::integer, $4::bigint WHERE EXISTS (SELECT 1 FROM "
       "tb_import_run WHERE job_table = $1 AND job_id = $2 AND epoch = $4) ON CONFLICT DO NOTHING",
       {Arg::Text(job_table_), IdArg(job_id), Arg::Int(seq), Arg::Int(epoch)}}};
  Result<std::vector<database::Rows>> rows = db_->ExecBatch(ctx, statements);
  if (!rows.ok()) return rows.error();
  // True and true: the batch is the caller's to process. True and false: it is already recorded
  // and can be skipped. Without the fence the second value is false as well, because the insert
  // checks the epoch.
  return ImportBatchOpening{(*rows)[0].size() == 1, (*rows)[1].affected() == 1};
}

Status ImportRunStore::CloseBatch(const Context& ctx, uint64_t job_id, int seq,
                                  const ImportCounts& counts,
                                  const model::ImportResultItems& skipped,
                                  const model::ImportResultItems& failed) const {
  // Fills the row inserted by OpenBatch. The epoch is not compared here; the fence that OpenBatch
  // took in the same transaction stands in for that.
  return ExecOnly(*db_, ctx,
                  Statement{"UPDATE tb_import_run_batch SET success_count = $4, skip_count = $5, "
                            "fail_count = $6, skipped_items = $7, failed_items = $8 "
                            "WHERE job_table = $1 AND job_id = $2 AND part = 1 AND seq = $3",
                            {Arg::Text(job_table_), IdArg(job_id), Arg::Int(seq),
                             Arg::Int(counts.success), Arg::Int(counts.skip), Arg::Int(counts.fail),
                             Arg::Json(skipped.Value()), Arg::Json(failed.Value())}});
}

Result<std::map<int, ImportCounts>> ImportRunStore::Batches(const Context& ctx,
                                                            uint64_t job_id) const {
  return ReadBatches(ctx, job_id, std::nullopt);
}

Result<std::optional<ImportCounts>> ImportRunStore::Batch(const Context& ctx, uint64_t job_id,
                                                          int seq) const {
  Result<std::map<int, ImportCounts>> batches = ReadBatches(ctx, job_id, seq);
  if (!batches.ok()) return batches.error();
  if (batches->empty()) return std::optional<ImportCounts>();
  return std::optional<ImportCounts>(batches->begin()->second);
}

Result<std::map<int, ImportCounts>> ImportRunStore::ReadBatches(const Context& ctx, uint64_t job_id,
                                                                std::optional<int> seq) const {
  // Rejected items (part 0) are left out. A null $3 selects all batches; the choice depends on the
  // optional being set, not on its value, so batch 0 can be asked for alone.
  Statement st{
      "SELECT seq, success_count, skip_count, fail_count FROM tb_import_run_batch "
      "WHERE job_table = $1 AND job_id = $2 AND part = 1 AND ($3::integer IS NULL OR seq = $3) "
      "ORDER BY seq",
      {Arg::Text(job_table_), IdArg(job_id), seq ? Arg::Int(*seq) : Arg::Null()}};
  Result<database::Rows> rows = db_->Exec(ctx, st);
  if (!rows.ok()) return rows.error();
  std::map<int, ImportCounts> batches;
  for (int i = 0; i < rows->size(); ++i) {
    int stored_seq = 0;
    ImportCounts counts;
    if (Status s = ReadCounts(*rows, i, stored_seq, counts); !s.ok()) return s.error();
    batches.emplace(stored_seq, counts);
  }
  return batches;
}

// Has to run before rejected items are added anew: AddRejected has no ON CONFLICT, so a seq
// already stored in part 0 would fail on the key.
Status ImportRunStore::ClearRejected(const Context& ctx, uint64_t job_id) const {
  return ExecOnly(*db_, ctx,
                  Statement{"DELETE FROM tb_import_run_batch WHERE job_table = $1 AND "
                            "job_id = $2 AND part = 0",
                            {Arg::Text(job_table_), IdArg(job_id)}});
}

Status ImportRunStore::AddRejected(const Context& ctx, uint64_t job_id, int64_t epoch, int seq,
                                   const model::ImportResultItems& failed) const {
  // An unset list counts as no failures.
  const int count = failed.items ? static_cast<int>(failed.items->size()) : 0;
  return ExecOnly(*db_, ctx,
                  Statement{"INSERT INTO tb_import_run_batch (job_table, job_id, part, seq, "
                            "epoch, fail_count, failed_items) VALUES ($1, $2, 0, $3, $4, $5, $6)",
                            {Arg::Text(job_table_), IdArg(job_id), Arg::Int(seq), Arg::Int(epoch),
                             Arg::Int(count), Arg::Json(failed.Value())}});
}

Statement ImportRunStore::RecordBatch(uint64_t job_id, int64_t epoch, int seq,
                                      const ImportCounts& counts,
                                      const model::ImportResultItems& skipped,
                                      const model::ImportResultItems& failed) const {
  // Writes in one INSERT the row that OpenBatch and CloseBatch fill in two steps, as a statement
  // the caller runs along with its own. A batch recorded before is left as it is. The epoch is
  // stored but not compared, so Fence has to come first in the same transaction.
  return Statement{
      "INSERT INTO tb_import_run_batch (job_table, job_id, part, seq, epoch, success_count, "
      "skip_count, fail_count, skipped_items, failed_items) VALUES ($1, $2, 1, $3, $4, $5, $6, "
      "$7, $8, $9) ON CONFLICT (job_table, job_id, part, seq) DO NOTHING",
      {Arg::Text(job_table_), IdArg(job_id), Arg::Int(seq), Arg::Int(epoch),
       Arg::Int(counts.success), Arg::Int(counts.skip), Arg::Int(counts.fail),
       Arg::Json(skipped.Value()), Arg::Json(failed.Value())}};
}

Result<bool> ImportRunStore::UpdateProgress(const Context& ctx, uint64_t job_id,
                                            const ImportCounts& counts) const {
  Result<database::Rows> rows = db_->Exec(ctx, Progress(job_id, counts));
  if (!rows.ok()) return rows.error();
  // False is no error: the job's row was locked by another transaction, or the job is deleted or
  // absent.
  return rows->affected() == 1;
}

Statement ImportRunStore::Progress(uint64_t job_id, const ImportCounts& counts) const {
  // SKIP LOCKED leaves the subquery empty when the row is locked, so the update changes nothing
  // instead of waiting. The next update or Finish makes up for it, as the counts are totals and
  // not increments.
  return Statement{"UPDATE " + job_table_ +
                       " SET total_count = $1, success_count = $2, skip_count = $3, "
                       "fail_count = $4, updated_at = $5 WHERE id = (SELECT id FROM " +
                       job_table_ +
                       " WHERE id = $6 AND deleted_at IS NULL FOR NO KEY UPDATE SKIP LOCKED)",
                   {Arg::Int(counts.total), Arg::Int(counts.success), Arg::Int(counts.skip),
                    Arg::Int(counts.fail), Now(), IdArg(job_id)}};
}

Status ImportRunStore::Finish(const Context& ctx, uint64_t job_id, const ImportCounts& counts,
                              ImportItemOrder order, int status,
                              std::string_view error_message) const {
  const auto now = std::chrono::system_clock::now();
  // The first update reads the batch rows that ExecForgetting deletes at the end, so it must stay
  // ahead of the deletes. $5 and $6 are placed for AggregatedItems, and the WHERE uses $6 again
  // for the job's id.
  std::vector<Statement> statements = {
      {"UPDATE " + job_table_ +
           " SET total_count = $1, success_count = $2, skip_count = $3, fail_count = $4, "
           "skipped_items = " +
           AggregatedItems("skipped_items", order) +
           ", failed_items = " + AggregatedItems("failed_items", order) +
           ", updated_at = $7 WHERE id = $6 AND deleted_at IS NULL",
       {Arg::Int(counts.total), Arg::Int(counts.success), Arg::Int(counts.skip),
        Arg::Int(counts.fail), Arg::Text(job_table_), IdArg(job_id), Arg::At(now)}},
      ImportTaskStatusUpdate(job_table_, job_id, status, error_message, now)};
  return ExecForgetting(ctx, job_id, std::move(statements));
}

Status ImportRunStore::Fail(const Context& ctx, uint64_t job_id,
                            std::string_view error_message) const {
  // The stored items are dropped here, not merged into the job's row as in Finish.
  return ExecForgetting(ctx, job_id,
                        {ImportTaskStatusUpdate(job_table_, job_id, model::kImportTaskStatusFailed,
                                                error_message, std::chrono::system_clock::now())});
}

Status ImportRunStore::Forget(const Context& ctx, uint64_t job_id) const {
  return ExecForgetting(ctx, job_id, {});
}

Status ImportRunStore::ExecForgetting(const Context& ctx, uint64_t job_id,
                                      std::vector<Statement> statements) const {
  // The deletes are appended after the given statements, which may still need the rows. With the
  // claim gone, a Heartbeat or Fence of the former holder finds no row.
  for (std::string_view table : {"tb_import_run_batch", "tb_import_run"}) {
    statements.push_back(
        {"DELETE FROM " + std::string(table) + " WHERE job_table = $1 AND job_id = $2",
         {Arg::Text(job_table_), IdArg(job_id)}});
  }
  Result<std::vector<database::Rows>> rows = db_->ExecBatch(ctx, statements);
  if (!rows.ok()) return rows.error();
  return Ok();
}

}  // namespace tarven::store
