// The statement logger: routes every statement the data layer runs into the application log.
// Failed statements go out at Error, slow ones at Warn, all others at Debug.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"

namespace tarven::database {

enum class LogLevel : int { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

// A child of `ctx` for statements that are expected to be refused now and then, such as the
// pieces of a batch tried one after the other to find the rows the server refuses: the statement
// logger writes their failures ("SQL 查询失败") at Debug instead of Error, and the caller logs the
// one summary that matters.
Context ExpectRefusals(const Context& ctx);

// Read-only after construction and safe to call from any number of threads; a change of level
// makes a new adapter (LogMode).
class ormLogger {
 public:
  using Clock = std::chrono::steady_clock;
  // Yields the statement's SQL with its values written in, and its row count.
  using SqlAndRows = std::function<std::pair<std::string, int64_t>()>;

  ormLogger(logger::Logger base, std::chrono::nanoseconds slow_query_threshold,
            bool ignore_record_not_found, LogLevel level)
      : baseLogger(std::move(base)),
        slowQueryThreshold(slow_query_threshold),
        ignoreRecordNotFound(ignore_record_not_found),
        logLevel(level) {}

  ormLogger LogMode(LogLevel level) const {
    return ormLogger(baseLogger, slowQueryThreshold, ignoreRecordNotFound, level);
  }

  // Messages of the data layer itself; `msg` is a printf-style template over `data`.
  template <class... Data>
  void Info(const Context&, std::string_view msg, const Data&... data) const {
    if (logLevel >= LogLevel::kInfo) baseLogger.Info(Printf(msg, data...));
  }
  template <class... Data>
  void Warn(const Context&, std::string_view msg, const Data&... data) const {
    if (logLevel >= LogLevel::kWarn) baseLogger.Warn(Printf(msg, data...));
  }
  template <class... Data>
  void Error(const Context&, std::string_view msg, const Data&... data) const {
    if (logLevel >= LogLevel::kError) baseLogger.Error(Printf(msg, data...));
  }

  // Called after each statement with its start time and error (null on success). `fc` is
  // called only for an entry that the application logger will write, never when Silent.
  void Trace(const Context& ctx, Clock::time_point begin, const SqlAndRows& fc,
             const tarven::Error* err) const;

  LogLevel level() const { return logLevel; }
  const logger::Logger& application_logger() const { return baseLogger; }

 private:
  template <class... Data>
  static std::string Printf(std::string_view msg, const Data&... data) {
    if constexpr (sizeof...(Data) == 0) {
      return std::string(msg);
    } else {
      try {
        return fmt::sprintf(msg, data...);
      } catch (const fmt::format_error&) {
        return std::string(msg);  // a broken template is still worth its text
      }
    }
  }

  const logger::Logger baseLogger;
  const std::chrono::nanoseconds slowQueryThreshold;
  const bool ignoreRecordNotFound;
  const LogLevel logLevel;
};

}  // namespace tarven::database
