// The database handle and transactions.
//
// Every statement runs on one path (PgConn::Run): values are bound parameters, each distinct SQL
// text is prepared once per connection, the caller's context cancels the statement when it ends,
// and the statement logger receives the statement with its time, row count and error. A
// parameter holding a NUL byte is refused (kStatementError) before anything is sent.
//
// Connections the server closed while they sat in the pool are replaced before use (pool.h). When
// a connection breaks under a statement anyway, what happens depends on what may have been
// applied, and nothing that may have been applied is ever sent again:
//   - statements that only read (ReadsOnly) are sent once more, on another connection;
//   - statements the server provably never read (it closed the connection for idleness first)
//     are sent once more, on another connection; in a transaction only its first round trip;
//   - a write outside a transaction, and COMMIT, whose commit answer alone was lost is settled
//     by asking the server what became of the transaction (commit_outcome.h): committed is
//     success, aborted is the transient error of the broken connection, and when the outcome
//     cannot be learned the error is kCommitUnknown;
//   - otherwise the error is returned: a transient one (IsTransient) when nothing was committed.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/detail/pool.h"
#include "database/orm_logger.h"
#include "database/rows.h"
#include "database/statement.h"

namespace tarven::database {

// Where statements run: the handle itself (each call on a pooled connection of its own) or a
// transaction. Stores take an Executor, so the same store code works in and out of a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<Rows> Exec(const Context& ctx, const Statement& statement) = 0;
  // Sends the statements together in one round trip (pipeline). They take effect all or none:
  // on the handle they form one transaction of their own; in a transaction, an error aborts it.
  // Returns one Rows per statement, or the first error.
  virtual Result<std::vector<Rows>> ExecBatch(const Context& ctx,
                                              std::span<const Statement> statements) = 0;
};

class Tx;

// The process-wide handle over the connection pool. Safe for concurrent use.
class DB final : public Executor {
 public:
  using PoolLimits = detail::PoolLimits;

  DB(detail::ConnectParams params, PoolLimits limits, ormLogger log);

  Result<Rows> Exec(const Context& ctx, const Statement& statement) override;
  Result<std::vector<Rows>> ExecBatch(const Context& ctx,
                                      std::span<const Statement> statements) override;

  // A transaction on a connection of its own, held until the Tx ends. BEGIN travels with the
  // transaction's first statement. The DB must outlive the Tx.
  Result<Tx> Begin(const Context& ctx);

  // Reaches the server on a pooled connection (opening one when none is idle).
  Status Ping(const Context& ctx);

  // Closes the pool: idle connections now, busy ones when they come back. Later statements fail
  // with kDatabaseClosed.
  void Close();

  const PoolLimits& limits() const { return pool_.limits(); }
  PoolStats Stats() const { return pool_.Stats(); }
  const ormLogger& statement_logger() const { return log_; }

 private:
  // One attempt on a pooled connection, which is back in the pool when this returns.
  detail::RunResult RunOnce(const Context& ctx, std::span<const Statement> statements,
                            detail::Purpose purpose);

  const ormLogger log_;
  detail::Pool pool_;
};

// A transaction: rolls back when it ends without Commit. Used by one thread at a time. A
// transaction that never sent its BEGIN (its context had ended, or a parameter was refused) sends
// no ROLLBACK either; one whose connection broke or was given up is not ended by a statement:
// closing the connection ends it on the server.
class Tx final : public Executor {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  Result<Rows> Exec(const Context& ctx, const Statement& statement) override;
  Result<std::vector<Rows>> ExecBatch(const Context& ctx,
                                      std::span<const Statement> statements) override;

  // Fails with kTxDone when the transaction already ended, or when an earlier error had aborted
  // it (the server then rolls back instead). The connection goes back to the pool either way.
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

 private:
  friend class DB;
  Tx(detail::Pool* pool, detail::Pool::Lease lease, const ormLogger* log)
      : pool_(pool), lease_(std::move(lease)), log_(log) {}
  Result<std::vector<Rows>> Run(const Context& ctx, std::span<const Statement> statements);
  Result<std::vector<Rows>> RunFirst(const Context& ctx, std::span<const Statement> statements);
  // Keeps the transaction's id when the run learned it.
  Result<std::vector<Rows>> Learned(detail::RunResult run);
  Status End(const Context& ctx, bool commit);

  detail::Pool* pool_;
  std::optional<detail::Pool::Lease> lease_;  // empty once the transaction ended
  const ormLogger* log_;
  bool begun_ = false;  // BEGIN was sent
  // The transaction's id once it has written (learned with its statements' answers), for the
  // case that the answer to COMMIT is lost.
  std::optional<std::string> xid_;
};

}  // namespace tarven::database
