/*
 * Runs statements on pooled connections, either one call at a time through DB or inside a Tx that
 * keeps one connection until it ends. Both Exec methods wrap their statement as a batch of one,
 * and batches end up in PgConn::Run. A Tx tracks its state in two members: lease_, held while the
 * transaction is open, and begun_, set once BEGIN goes out.
 */
#include "database/db.h"

#include "database/errors.h"

namespace tarven::database {

DB::DB(detail::ConnectParams params, PoolLimits limits, ormLogger log)
    : pool_(std::move(params), limits), log_(std::move(log)) {}

Result<Rows> DB::Exec(const Context& ctx, const Statement& statement) {
  Result<std::vector<Rows>> rows = ExecBatch(ctx, std::span(&statement, 1));
  if (!rows.ok()) return rows.error();
  return std::move(rows->front());
}

Result<std::vector<Rows>> DB::ExecBatch(const Context& ctx, std::span<const Statement> statements) {
  Result<detail::Pool::Lease> conn = pool_.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return (*conn)->Run(ctx, statements, &log_);
}

Result<Tx> DB::Begin(const Context& ctx) {
  Result<detail::Pool::Lease> conn = pool_.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  return Tx(std::move(*conn), &log_);
}

Status DB::Ping(const Context& ctx) {
  Result<detail::Pool::Lease> conn = pool_.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  const Statement ping{"SELECT 1", {}};
  Result<std::vector<Rows>> rows = (*conn)->Run(ctx, std::span(&ping, 1), nullptr);
  if (!rows.ok()) return rows.error();
  return Ok();
}

void DB::Close() {
  pool_.Close();
}

Tx::Tx(Tx&& other) noexcept
    : lease_(std::move(other.lease_)), log_(other.log_), begun_(other.begun_) {
  // Moving from an optional leaves it engaged, so without this reset the moved-from Tx would still
  // look open and its destructor would try a rollback through an empty lease.
  other.lease_.reset();
}

Tx::~Tx() {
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
  if (begun_) return (*lease_)->Run(ctx, statements, log_);
  // BEGIN goes out in the same round trip as the first statements.
  std::vector<Statement> with_begin;
  with_begin.reserve(statements.size() + 1);
  with_begin.push_back(Statement{"BEGIN", {}});
  with_begin.insert(with_begin.end(), statements.begin(), statements.end());
  // Set before the send, because a failed first batch can still leave a transaction open on the
  // server, which End must then close.
  begun_ = true;
  Result<std::vector<Rows>> rows = (*lease_)->Run(ctx, with_begin, log_);
  if (!rows.ok()) return rows.error();
  rows->erase(rows->begin());
  return rows;
}

Status Tx::Commit(const Context& ctx) {
  return End(ctx, "COMMIT");
}

Status Tx::Rollback(const Context& ctx) {
  return End(ctx, "ROLLBACK");
}

Status Tx::End(const Context& ctx, const char* sql) {
  if (!lease_) return Error(kTxDone);
  // The local lease gives the connection back on whichever path leaves, and a second call finds
  // lease_ empty.
  std::optional<detail::Pool::Lease> lease = std::move(lease_);
  lease_.reset();
  if (!begun_) return Ok();  // nothing was sent, so there is nothing to end
  const Statement end{sql, {}};
  Result<std::vector<Rows>> rows = (*lease)->Run(ctx, std::span(&end, 1), log_);
  if (!rows.ok()) return rows.error();
  // The server answers COMMIT in an aborted transaction with the tag ROLLBACK and no error, so the
  // tag has to be checked.
  if (end.sql == "COMMIT" && rows->front().command_tag() != "COMMIT") return Error(kTxDone);
  return Ok();
}

}  // namespace tarven::database
