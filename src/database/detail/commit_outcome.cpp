#include "database/detail/commit_outcome.h"

#include <algorithm>
#include <span>
#include <string>

#include "database/errors.h"

namespace tarven::database::detail {
namespace {

constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{500};

// What the server says about transaction `xid`: "committed", "aborted" or "in progress".
Result<std::string> XactStatus(Pool& pool, const Context& ctx, const std::string& xid,
                               const ormLogger* log) {
  Result<Pool::Lease> conn = pool.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  const Statement ask{"SELECT pg_xact_status($1::xid8)", {Arg::Text(xid)}};
  RunResult answer = (*conn)->Run(ctx, std::span(&ask, 1), log);
  if (!answer.rows.ok()) return answer.rows.error();
  const Rows& rows = answer.rows->front();
  if (rows.size() != 1 || rows.IsNull(0, 0)) return Error("the server does not know the transaction");
  return std::string(rows.Text(0, 0));
}

// True when transaction `xid` committed, false when it aborted.
Result<bool> Committed(Pool& pool, const Context& ctx, const std::string& xid,
                       const ormLogger* log) {
  const Context bounded = ctx.WithTimeout(kSettleLimit);
  for (auto pause = std::chrono::milliseconds(kFirstPause);;
       pause = std::min(pause * 2, kLongestPause)) {
    Result<std::string> status = XactStatus(pool, bounded, xid, log);
    if (status.ok() && *status == "committed") return true;
    if (status.ok() && *status == "aborted") return false;
    const Error why = status.ok() ? Error("the transaction is still in progress") : status.error();
    if (!status.ok() && status.error().Is(kDatabaseClosed)) return why;
    if (bounded.SleepFor(pause)) return why;
  }
}

}  // namespace

Result<std::vector<Rows>> Settle(Pool& pool, const Context& ctx, RunResult run,
                                 const ormLogger* log) {
  if (run.loss == Loss::kUnknown) {
    return Error::Wrap(kCommitUnknown, "commit outcome unknown", run.rows.error());
  }
  if (run.loss != Loss::kAtCommit) return std::move(run.rows);
  if (!run.xid) return std::move(run.uncommitted);  // it wrote nothing
  Result<bool> committed = Committed(pool, ctx, *run.xid, log);
  if (!committed.ok()) {
    return Error::Wrap(kCommitUnknown, "commit outcome unknown",
                       Error::Wrap("asking the server", committed.error()));
  }
  pool.log().Warn("PostgreSQL 提交结果已查明",
                  {logger::String("xid", *run.xid), logger::Bool("committed", *committed),
                   logger::Err(run.rows.error())});
  if (*committed) return std::move(run.uncommitted);
  return run.rows.error();
}

}  // namespace tarven::database::detail
