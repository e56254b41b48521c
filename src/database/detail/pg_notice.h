// Routing the server's notices into the application log instead of the client library's default
// (standard error): NOTICE, INFO, DEBUG and LOG at Debug, WARNING and worse at Warn. Worse than a
// warning arrives as a notice when the server tells an idle connection why it closes it
// (idle-session timeout, shutdown, termination).
#pragma once

#include "logger/logger.h"

extern "C" {
struct pg_conn;
}

namespace tarven::database::detail {

// Sends the notices of `conn` to `log` as "PostgreSQL 服务器消息" with the fields severity, code
// and message. `log` must outlive the connection.
void RouteNotices(pg_conn* conn, const logger::Logger* log);

}  // namespace tarven::database::detail
