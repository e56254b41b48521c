#include "database/detail/commit_outcome.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/errors.h"

namespace tarven::database::detail {
namespace {

constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{500};

struct Answer {
  std::string status;  // "committed", "aborted", "in progress", or "in the future"
  int64_t server_activity = 0;
};

// What the server says about transaction `xid`. An id the server has not given out yet (it was
// lost in a crash before anything of its transaction was written) is "in the future".
Result<Answer> Ask(Pool& pool, const Context& ctx, const std::string& xid, const ormLogger* log) {
  Result<Pool::Lease> conn = pool.Acquire(ctx);
  if (!conn.ok()) return conn.error();
  const Statement ask{
      "SELECT CASE WHEN $1::xid8 >= pg_snapshot_xmax(pg_current_snapshot()) THEN 'in the future' "
      "ELSE pg_xact_status($1::xid8) END, (" +
          std::string(kServerActivitySql) + ")",
      {Arg::Text(xid)}};
  RunResult answer = (*conn)->Run(ctx, std::span(&ask, 1), log);
  if (!answer.rows.ok()) return answer.rows.error();
  const Rows& rows = answer.rows->front();
  if (rows.size() != 1 || rows.IsNull(0, 0)) return Error("no answer about the transaction");
  Answer out{std::string(rows.Text(0, 0))};
  const std::string_view activity = rows.Text(0, 1);
  std::from_chars(activity.data(), activity.data() + activity.size(), out.server_activity);
  return out;
}

// True when the lost transaction committed, false when it did not. After a crash the server
// gives out again the ids it had lost, so another transaction may answer for ours: then
// "committed" proves nothing, while anything else still means ours did not commit.
Result<bool> Committed(Pool& pool, const Context& ctx, const RunResult& lost,
                       const ormLogger* log) {
  const Context bounded = ctx.WithTimeout(kSettleLimit);
  for (auto pause = std::chrono::milliseconds(kFirstPause);;
       pause = std::min(pause * 2, kLongestPause)) {
    Result<Answer> answer = Ask(pool, bounded, *lost.xid, log);
    std::optional<Error> why;
    if (answer.ok()) {
      const bool crashed = answer->server_activity < lost.server_activity;
      if (answer->status == "committed" && !crashed) return true;
      if (answer->status == "committed") {
        return Error("the server went through a crash since, and gives out lost ids again");
      }
      if (answer->status != "in progress" || crashed) return false;
      why = Error("the transaction is still in progress");
    } else {
      if (answer.error().Is(kDatabaseClosed)) return answer.error();
      why = answer.error();
    }
    if (bounded.SleepFor(pause)) return *why;
  }
}

// The outcome could not be learned: logged, since the write needs a person to look at it.
Error Unknown(const Pool& pool, const std::optional<std::string>& xid, const Error& cause) {
  Error unknown = Error::Wrap(kCommitUnknown, "commit outcome unknown", cause);
  pool.log().Error("PostgreSQL 提交结果未知",
                   {logger::String("xid", xid.value_or("")), logger::Err(unknown)});
  return unknown;
}

}  // namespace

Result<std::vector<Rows>> Settle(Pool& pool, const Context& ctx, RunResult run,
                                 const ormLogger* log) {
  if (run.loss == Loss::kUnknown) return Unknown(pool, run.xid, run.rows.error());
  if (run.loss != Loss::kAtCommit) return std::move(run.rows);
  if (!run.xid) return std::move(run.uncommitted);  // it wrote nothing
  Result<bool> committed = Committed(pool, ctx, run, log);
  if (!committed.ok()) {
    return Unknown(pool, run.xid, Error::Wrap("asking the server", committed.error()));
  }
  pool.log().Warn("PostgreSQL 提交结果已查明",
                  {logger::String("xid", *run.xid), logger::Bool("committed", *committed),
                   logger::Err(run.rows.error())});
  if (*committed) return std::move(run.uncommitted);
  return run.rows.error();
}

}  // namespace tarven::database::detail
