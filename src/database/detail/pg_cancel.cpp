/*
 * Opens a short-lived connection, runs pg_cancel_backend on it and drops it, all under one
 * deadline.
 */
#include "database/detail/pg_cancel.h"

#include <memory>
#include <span>

namespace tarven::database::detail {

Status CancelBackend(const ConnSettings& settings, int pid,
                     std::chrono::steady_clock::time_point until) {
  // The context of the statement has already ended by now, so the deadline is set on a background
  // one.
  const Context ctx = Context::Background().WithDeadline(until);
  Result<std::unique_ptr<PgConn>> conn = PgConn::Open(ctx, settings, ConnRole::kCanceller);
  if (!conn.ok()) return conn.error();
  const Statement cancel{"SELECT pg_cancel_backend($1)", {Arg::Int(pid)}};
  RunResult done = (*conn)->Run(ctx, std::span(&cancel, 1), nullptr);
  if (!done.rows.ok()) return done.rows.error();
  return Ok();
}

}  // namespace tarven::database::detail
