/*
 * Turns the outcome of one statement into at most one log entry. Trace picks the entry's level
 * from the error, the elapsed time and the configured LogLevel, and calls fc for the SQL only once
 * the application logger accepts that level. ExpectRefusals influences the choice through a marker
 * in the context.
 */
#include "database/orm_logger.h"

#include "database/errors.h"

namespace tarven::database {
namespace {

const ContextKey<bool> kRefusalsExpected{"refusals_expected"};

}  // namespace

Context ExpectRefusals(const Context& ctx) {
  return ctx.WithValue(kRefusalsExpected, true);
}

void ormLogger::Trace(const Context& ctx, Clock::time_point begin, const SqlAndRows& fc,
                      const tarven::Error* err) const {
  if (logLevel <= LogLevel::kSilent) return;
  const auto elapsed = Clock::now() - begin;
  // An ignored not-found is not dropped: it goes on like a success and can still be logged as slow
  // or at Debug. A wrapped one fails IsExactly and counts as a failure.
  const bool ignored = err != nullptr && ignoreRecordNotFound && err->IsExactly(kRecordNotFound);
  logger::Level entry;
  const bool failed = err != nullptr && logLevel >= LogLevel::kError && !ignored;
  if (failed) {
    entry = ctx.Value(kRefusalsExpected) != nullptr ? logger::Level::kDebug : logger::Level::kError;
  } else if (elapsed > slowQueryThreshold && logLevel >= LogLevel::kWarn) {
    entry = logger::Level::kWarn;
  } else if (logLevel >= LogLevel::kInfo) {
    entry = logger::Level::kDebug;
  } else {
    return;
  }
  // The statement is rendered only for an entry that is written: rendering a batch of inserts
  // costs more than sending it when the application log is not at Debug.
  if (!baseLogger.Enabled(entry)) return;
  const auto [sql, rows] = fc();
  const logger::Field sql_field = logger::String("sql", sql);
  const logger::Field rows_field = logger::Int("rows", rows);
  const logger::Field elapsed_field = logger::Duration("elapsed", elapsed);
  if (failed) {
    baseLogger.Log(entry, "SQL 查询失败",
                   {sql_field, rows_field, elapsed_field, logger::Err(*err)});
  } else if (entry == logger::Level::kWarn) {
    baseLogger.Warn("慢查询检测", {sql_field, rows_field, elapsed_field,
                                   logger::Duration("threshold", slowQueryThreshold)});
  } else {
    baseLogger.Debug("SQL 查询", {sql_field, rows_field, elapsed_field});
  }
}

}  // namespace tarven::database
