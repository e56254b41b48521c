// Answering for statements whose connection broke under a live context, without guessing.
//
// When the statements were a write that commits (an implicit transaction, or COMMIT), their
// connection's Run learned the transaction's id before the commit (see pg_conn.h). If only the
// commit's answer was lost, another connection asks the server what became of that transaction
// (pg_xact_status): committed gives the statements' results, aborted gives the loss's error
// (which is transient), "in progress" (its backend is still finishing) is asked again after a
// short pause. An id the server does not know yet was lost in a crash with everything its
// transaction wrote: not committed. After a crash the server gives such ids out again, so a
// "committed" answer counts only while the server's activity count (kServerActivitySql) has not
// gone down since the lost connection opened. The asking stops when the context ends, and after
// at most kSettleLimit; the outcome is then kCommitUnknown, as it is when the connection broke
// before anything told how far the server got. Nothing here sends a write again.
#pragma once

#include <chrono>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/detail/pg_conn.h"
#include "database/detail/pool.h"
#include "database/orm_logger.h"
#include "database/rows.h"

namespace tarven::database::detail {

inline constexpr std::chrono::seconds kSettleLimit{30};

// The outcome of a Run of statements that commit. `run` must have released its connection.
Result<std::vector<Rows>> Settle(Pool& pool, const Context& ctx, RunResult run,
                                 const ormLogger* log);

}  // namespace tarven::database::detail
