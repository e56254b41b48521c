// One libpq connection in pipeline mode, with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out); not safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/orm_logger.h"
#include "database/rows.h"
#include "database/statement.h"

extern "C" {
struct pg_conn;
struct pg_cancel;
}

namespace tarven::database::detail {

// Connection keywords and values, handed to the server's client library apart from each other,
// so that no value can add another setting.
using ConnectParams = std::vector<std::pair<std::string, std::string>>;

// How long a prepared statement is reused before it is prepared afresh.
inline constexpr std::chrono::hours kPreparedLifetime{24};

class PgConn {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<PgConn>> Open(const Context& ctx, const ConnectParams& params);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Sends the statements as one pipeline that ends in one sync, so outside an explicit
  // transaction they commit or fail together. Each statement that ran (or failed) is reported to
  // `log` (when given) with its own time. Returns one Rows per statement, or the first error.
  // When `ctx` ends first, the running statement is cancelled and the context's error returned.
  Result<std::vector<Rows>> Run(const Context& ctx, std::span<const Statement> statements,
                                const ormLogger* log);

  // False once the connection broke or a cancel request was sent on it (a late cancel could
  // hit the next statement), so the pool closes it instead of reusing it.
  bool reusable() const { return !broken_; }
  Clock::time_point opened_at() const { return opened_at_; }

 private:
  struct Pending;
  struct Prepared {
    std::string name;
    Clock::time_point at;
  };
  struct FinishConn {
    void operator()(pg_conn* c) const;
  };
  struct FreeCancel {
    void operator()(pg_cancel* c) const;
  };

  explicit PgConn(pg_conn* conn);

  Result<std::vector<Pending>> Send(std::span<const Statement> statements);
  Status Flush(const Context& ctx);
  Result<std::vector<Rows>> Collect(const Context& ctx, std::span<const Statement> statements,
                                    const std::vector<Pending>& pending, const ormLogger* log);
  // The next result of the pipeline, waiting for it without blocking past the context.
  Result<Rows> Next(const Context& ctx);
  Status Wait(const Context& ctx, bool for_write);
  Status WaitConnecting(const Context& ctx, bool for_write);
  void CancelRunning(const Error& why);
  Error ConnectionFailure();

  std::unique_ptr<pg_conn, FinishConn> conn_;
  std::unique_ptr<pg_cancel, FreeCancel> cancel_;
  std::unordered_map<std::string, Prepared> prepared_;
  uint64_t next_statement_ = 0;
  Clock::time_point opened_at_ = Clock::now();
  bool broken_ = false;
  // Set when the caller's context ended during Run: the error Run returns, and how long the
  // server may take to answer the cancel request before the connection is given up.
  std::optional<Error> ended_;
  Clock::time_point give_up_at_{};
};

}  // namespace tarven::database::detail
