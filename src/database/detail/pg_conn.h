// One libpq connection in pipeline mode, with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out); not safe for concurrent use.
//
// Every wait is bounded. Opening waits no longer than the context and the connect time-out. A
// statement waits as long as the context allows; when the context ends, the running statement is
// cancelled with pg_cancel_backend over a connection of its own, and a server that has not
// answered within the cancel grace (counted from the context's end) is given up: the call
// returns the context's error and the connection is closed, never reused. Server notices go to
// the application log.
//
// When the connection breaks under a live context, Run says how far the server got (Loss), so
// that the caller can tell statements that never ran, a transaction that cannot have committed,
// and one whose commit answer alone was lost. For the last, Run learns the transaction's id
// (Purpose): with the answers of a transaction's statements, or, for an implicit transaction,
// asked for right before its commit with the server told to send everything up to there at
// once, ahead of the commit (one more packet each way).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/orm_logger.h"
#include "database/rows.h"
#include "database/statement.h"
#include "logger/logger.h"

extern "C" {
struct pg_conn;
}

namespace tarven::database::detail {

// Connection keywords and values, handed to the server's client library apart from each other,
// so that no value can add another setting.
using ConnectParams = std::vector<std::pair<std::string, std::string>>;

// How long a prepared statement is reused before it is prepared afresh.
inline constexpr std::chrono::hours kPreparedLifetime{24};

// What every connection of a pool shares. Must outlive the connections.
struct ConnSettings {
  ConnectParams params;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(3);
  logger::Logger log{};  // the server's notices, connections given up
};

// What a connection is for.
enum class ConnRole {
  // Runs the pool's statements: a statement whose context ended is cancelled on the server, and
  // the connection remembers the server's activity count (kServerActivitySql) when it opened.
  kPooled,
  // Sends a cancel request for another connection: given up at once when its context ends.
  kCanceller,
};

// The number of transactions the server has counted in this database since its statistics were
// last reset, which a crash does. Readable by any role. While it has not gone down, the server
// has not been through a crash (nor a manual reset of its statistics).
inline constexpr std::string_view kServerActivitySql =
    "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()";

// What the statements of a Run are, which decides what Run learns in case the connection breaks.
enum class Purpose {
  kPlain,          // nothing to learn: reads outside a transaction, ROLLBACK, a COMMIT that
                   // commits nothing
  kImplicitWrite,  // one implicit transaction that commits at their end: its id is learned
                   // before the commit
  kInTransaction,  // statements of an explicit transaction: its id (so far) comes with their
                   // answers
  kCommit,         // the COMMIT of an explicit transaction whose id the caller learned
};

// How far the server got with a Run whose connection broke while the context was live.
enum class Loss {
  kNone,          // the connection did not break (or was given up because the context ended)
  kBeforeRun,     // the server closed the connection before it read the statements
  kBeforeCommit,  // the server reported an error before the commit point: nothing committed
  kAtCommit,      // every answer before the commit arrived, the commit's answer did not
  kUnknown,       // nothing arrived that tells
};

struct RunResult {
  RunResult(Result<std::vector<Rows>> r) : rows(std::move(r)) {}  // NOLINT: implicit by design

  Result<std::vector<Rows>> rows;  // after a loss, the error to report
  bool sent = false;               // false: the context had ended, nothing was sent
  Loss loss = Loss::kNone;
  // The transaction's id as learned (kImplicitWrite, kInTransaction); none when it has written
  // nothing so far, or when the answer did not arrive.
  std::optional<std::string> xid;
  // kAtCommit: the rows of each statement, valid once the commit is known to have happened, and
  // the server's activity count when the connection opened.
  std::vector<Rows> uncommitted;
  int64_t server_activity = 0;
};

class PgConn {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<PgConn>> Open(const Context& ctx, const ConnSettings& settings,
                                              ConnRole role = ConnRole::kPooled);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Sends the statements as one pipeline that ends in one sync, so outside an explicit
  // transaction they commit or fail together. Each statement that ran (or failed) is reported to
  // `log` (when given) with its own time. Returns one Rows per statement, or the first error.
  // When `ctx` ends first, the running statement is cancelled and the context's error returned.
  RunResult Run(const Context& ctx, std::span<const Statement> statements, const ormLogger* log,
                Purpose purpose = Purpose::kPlain);

  // Looks, without waiting, whether the server sent anything while the connection sat unused.
  // It only does so to say why it closes the connection (idle-session timeout, shutdown,
  // termination): that message is read (and logged as a notice) and true returned; the
  // connection must then be dropped.
  bool ClosedWhileIdle();

  // False once the connection broke or a statement on it was cancelled (a late cancel could hit
  // the next statement), so the pool closes it instead of reusing it.
  bool reusable() const { return !broken_; }
  // Inside an explicit transaction that has not failed (as of the last answer).
  bool in_transaction() const;
  // Has the pool close the connection instead of reusing it.
  void Discard() { broken_ = true; }
  Clock::time_point opened_at() const { return opened_at_; }

 private:
  struct Pending;
  struct Progress;
  struct Prepared {
    std::string name;
    Clock::time_point at;
  };
  struct FinishConn {
    void operator()(pg_conn* c) const;
  };

  PgConn(pg_conn* conn, const ConnSettings& settings, ConnRole role);
  Status Connect(const Context& ctx);
  Status CountServerActivity(const Context& ctx);

  Result<std::vector<Pending>> Send(std::span<const Statement* const> plan, bool flush_at_probe);
  Result<std::string> PreparedName(const Statement& st, size_t index, Clock::time_point now,
                                   std::vector<Pending>& pending,
                                   std::unordered_map<std::string_view, std::string>& preparing);
  Status Flush(const Context& ctx);
  Status Collect(const Context& ctx, std::span<const Statement* const> plan,
                 const std::vector<Pending>& pending, const ormLogger* log, Progress& progress);
  RunResult Finish(Status collected, Purpose purpose, Progress& progress);
  // The next result of the pipeline, waiting for it without blocking past the context.
  Result<Rows> Next(const Context& ctx);
  Status Wait(const Context& ctx, bool for_write);
  Status WaitConnecting(const Context& ctx, Clock::time_point give_up_at, bool for_write);
  void CancelRunning(const Error& why);
  // Logs that the connection is given up after its context ended; returns the context's error.
  Error GiveUp();
  Error ConnectionFailure();

  std::unique_ptr<pg_conn, FinishConn> conn_;
  const ConnSettings& settings_;
  const ConnRole role_;
  std::unordered_map<std::string, Prepared> prepared_;
  uint64_t next_statement_ = 0;
  Clock::time_point opened_at_ = Clock::now();
  int64_t server_activity_ = 0;
  bool broken_ = false;
  // Set when the caller's context ended during Run: the error Run returns, and how long the
  // server may take to answer the cancel request before the connection is given up.
  std::optional<Error> ended_;
  Clock::time_point give_up_at_{};
  std::optional<Error> cancel_failure_;  // why the cancel request could not be made
};

}  // namespace tarven::database::detail
