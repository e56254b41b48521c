/*
 * Sends statements over pooled connections and decides, from how a connection was lost, whether to
 * send them again, settle their commit or return the error. DB leases a connection for one attempt
 * at a time; Tx keeps a lease until it ends, and an empty lease is what marks it as ended. The
 * first statements of a Tx carry BEGIN with them, and the transaction id learned along the way is
 * kept for Commit, which needs it if the answer is lost.
 */
#include "database/db.h"

#include "database/detail/commit_outcome.h"
#include "database/errors.h"

namespace tarven::database {
namespace {

using detail::Loss;
using detail::Purpose;

// Refuses statements whose parameters the server would not get whole; the refusal is logged
// like a failed statement.
Status CheckSendable(const Context& ctx, std::span<const Statement> statements,
                     const ormLogger* log) {
  // Stops at the first refused statement. Callers check before they send, so nothing of the batch
  // reaches the server.
  for (const Statement& st : statements) {
    Status checked = CheckParameters(st);
    if (checked.ok()) continue;
    if (log != nullptr) {
      log->Trace(
          ctx, ormLogger::Clock::now(),
          [&] {
            return std::pair{RenderForLog(st), int64_t{0}};
          },
          &checked.error());
    }
    return checked;
  }
  return Ok();
}

}  // namespace

DB::DB(detail::ConnectParams params, PoolLimits limits, ormLogger log)
    : log_(std::move(log)), pool_(std::move(params), limits, log_.application_logger()) {}

Result<Rows> DB::Exec(const Context& ctx, const Statement& statement) {
  Result<std::vector<Rows>> rows = ExecBatch(ctx, std::span(&statement, 1));
  if (!rows.ok()) return rows.error();
  return std::move(rows->front());
}

detail::RunResult DB::RunOnce(const Context& ctx, std::span<const Statement> statements,
                              Purpose purpose) {
  Result<detail::Pool::Lease> conn = pool_.Acquire(ctx);
  if (!conn.ok()) return {conn.error()};
  return (*conn)->Run(ctx, statements, &log_, purpose);
}

Result<std::vector<Rows>> DB::ExecBatch(const Context& ctx, std::span<const Statement> statements) {
  if (Status s = CheckSendable(ctx, statements, &log_); !s.ok()) return s.error();
  const bool reads = ReadsOnly(statements);
  const Purpose purpose = reads ? Purpose::kPlain : Purpose::kImplicitWrite;
  detail::RunResult run = RunOnce(ctx, statements, purpose);
  // A read may be repeated after any loss, a write only when the server never read it. There is
  // one repeat: a second loss goes on to the caller or to Settle.
  if (run.loss != Loss::kNone && (reads || run.loss == Loss::kBeforeRun)) {
    run = RunOnce(ctx, statements, purpose);
  }
  if (reads) return std::move(run.rows);
  return detail::Settle(pool_, ctx, std::move(run), &log_);
}

Result<Tx> DB::Begin(const Context& ctx) {
  Result<detail::Pool::Lease> conn = pool_.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return Tx(&pool_, std::move(*conn), &log_);
}

Status DB::Ping(const Context& ctx) {
  const Statement ping{"SELECT 1", {}};
  detail::RunResult run = RunOnce(ctx, std::span(&ping, 1), Purpose::kPlain);
  if (run.loss != Loss::kNone) run = RunOnce(ctx, std::span(&ping, 1), Purpose::kPlain);
  if (!run.rows.ok()) return run.rows.error();
  return Ok();
}

void DB::Close() {
  pool_.Close();
}

Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_),
      lease_(std::move(other.lease_)),
      log_(other.log_),
      begun_(other.begun_),
      xid_(std::move(other.xid_)) {
  // A moved-from optional still holds a value, so without this reset the destructor of the old Tx
  // would roll back too.
  other.lease_.reset();
}

Tx::~Tx() {
  // The caller's context may have ended by now, so the rollback gets its own, with a time limit.
  if (lease_) (void)Rollback(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

Result<Rows> Tx::Exec(const Context& ctx, const Statement& statement) {
  Result<std::vector<Rows>> rows = Run(ctx, std::span(&statement, 1));
  if (!rows.ok()) return rows.error();
  return std::move(rows->front());
}

Result<std::vector<Rows>> Tx::ExecBatch(const Context& ctx, std::span<const Statement> statements) {
  return Run(ctx, statements);
}

Result<std::vector<Rows>> Tx::Run(const Context& ctx, std::span<const Statement> statements) {
  if (!lease_) return Error(kTxDone);
  if (Status s = CheckSendable(ctx, statements, log_); !s.ok()) return s.error();
  if (begun_) return Learned((*lease_)->Run(ctx, statements, log_, Purpose::kInTransaction));
  // BEGIN goes out in the same round trip as the first statements.
  std::vector<Statement> with_begin;
  with_begin.reserve(statements.size() + 1);
  with_begin.push_back(Statement{"BEGIN", {}});
  with_begin.insert(with_begin.end(), statements.begin(), statements.end());
  Result<std::vector<Rows>> rows = RunFirst(ctx, with_begin);
  if (!rows.ok()) return rows.error();
  // Drops the answer to BEGIN, so that the caller gets one Rows per statement of its own.
  rows->erase(rows->begin());
  return rows;
}

Result<std::vector<Rows>> Tx::RunFirst(const Context& ctx, std::span<const Statement> statements) {
  detail::RunResult run = (*lease_)->Run(ctx, statements, log_, Purpose::kInTransaction);
  // If nothing was sent, the next call starts with BEGIN again.
  begun_ = run.sent;
  if (run.loss != Loss::kBeforeRun) return Learned(std::move(run));
  // The server closed the connection before it read BEGIN: begin on another connection.
  lease_.reset();
  // The old lease is given back first, so one Tx never holds two. If this fails, the lease stays
  // empty and the transaction counts as ended.
  Result<detail::Pool::Lease> conn = pool_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  lease_.emplace(std::move(*conn));
  return Learned((*lease_)->Run(ctx, statements, log_, Purpose::kInTransaction));
}

Result<std::vector<Rows>> Tx::Learned(detail::RunResult run) {
  if (run.xid) xid_ = std::move(run.xid);
  return std::move(run.rows);
}

Status Tx::Commit(const Context& ctx) {
  return End(ctx, true);
}

Status Tx::Rollback(const Context& ctx) {
  return End(ctx, false);
}

Status Tx::End(const Context& ctx, bool commit) {
  if (!lease_) return Error(kTxDone);
  // Emptied before anything can fail, so that a second Commit or Rollback gets kTxDone.
  std::optional<detail::Pool::Lease> lease = std::move(lease_);
  lease_.reset();
  if (!begun_) return Ok();  // nothing was sent, so there is nothing to end
  if (!(*lease)->reusable()) return commit ? Status(Error(kTxDone)) : Ok();
  // A failed transaction commits nothing: its COMMIT rolls back.
  const bool commits = commit && (*lease)->in_transaction();
  const Statement end{commit ? "COMMIT" : "ROLLBACK", {}};
  detail::RunResult run =
      (*lease)->Run(ctx, std::span(&end, 1), log_, commits ? Purpose::kCommit : Purpose::kPlain);
  // Unsent (the context had ended) or a failed ROLLBACK leaves the transaction open on the
  // server; closing the connection ends it, so a rollback succeeds either way.
  if (!run.sent || (!commit && !run.rows.ok())) (*lease)->Discard();
  // Settle takes a connection from the pool itself, so this one must be back first.
  lease.reset();
  if (!commit) return Ok();
  if (!commits) return run.sent ? Status(Error(kTxDone)) : Status(run.rows.error());
  const bool answered = run.loss == Loss::kNone;
  // COMMIT runs without the id probe, so the id comes from the earlier statements.
  run.xid = xid_;
  Result<std::vector<Rows>> rows = detail::Settle(*pool_, ctx, std::move(run), log_);
  if (!rows.ok()) return rows.error();
  if (answered && rows->front().command_tag() != "COMMIT") return Error(kTxDone);
  return Ok();
}

}  // namespace tarven::database
