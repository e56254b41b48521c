/*
 * Hands a connection's notices to a logger: RouteNotices installs LogNotice as the libpq receiver,
 * which reads each notice's fields and lets LevelOf turn the severity into a level.
 */
#include "database/detail/pg_notice.h"

#include <libpq-fe.h>

#include <string_view>

namespace tarven::database::detail {
namespace {

std::string_view Field(const PGresult* res, int code) {
  // Null when the notice lacks the field; a string_view must not be built from a null pointer.
  const char* value = PQresultErrorField(res, code);
  return value != nullptr ? value : "";
}

logger::Level LevelOf(std::string_view severity) {
  for (std::string_view quiet : {"NOTICE", "INFO", "DEBUG", "LOG"}) {
    if (severity == quiet) return logger::Level::kDebug;
  }
  return logger::Level::kWarn;
}

void LogNotice(void* arg, const PGresult* res) {
  const auto* log = static_cast<const logger::Logger*>(arg);
  const std::string_view severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  log->Log(
      LevelOf(severity), "PostgreSQL 服务器消息",
      {logger::String("severity", severity), logger::String("code", Field(res, PG_DIAG_SQLSTATE)),
       logger::String("message", Field(res, PG_DIAG_MESSAGE_PRIMARY))});
}

}  // namespace

void RouteNotices(pg_conn* conn, const logger::Logger* log) {
  // The receiver's argument is a plain void*; LogNotice casts it back to const.
  PQsetNoticeReceiver(conn, LogNotice, const_cast<logger::Logger*>(log));
}

}  // namespace tarven::database::detail
