// Cancelling a running statement without blocking past a time limit. The client library's own
// cancel request (PQcancel) blocks until the server answers, without any limit, so a hung server
// would hold the caller forever; instead the statement is cancelled with pg_cancel_backend over a
// connection of its own, opened and used with a deadline. Needs the same role as the connection
// whose statement is cancelled (or pg_signal_backend), and one more connection slot on the
// server for a moment.
#pragma once

#include <chrono>

#include "common/error.h"
#include "database/detail/pg_conn.h"

namespace tarven::database::detail {

// Asks the server to cancel what backend `pid` runs; gives up at `until`.
Status CancelBackend(const ConnSettings& settings, int pid,
                     std::chrono::steady_clock::time_point until);

}  // namespace tarven::database::detail
