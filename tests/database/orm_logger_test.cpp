/*
 * Drives ormLogger with made-up statements and reads back what reached a captured application log.
 * A test wraps a CapturedLog in an adapter at some LogLevel, calls Trace or a message method, then
 * inspects the JSON entries in the order they were written. Two filters are in play: the adapter's
 * own level and the level of the log beneath it. No database is used; the statement text, row
 * count, start time and error are all supplied by the test.
 */
#include "database/orm_logger.h"

#include <gtest/gtest.h>

#include <chrono>

#include "database/errors.h"
#include "database/log_capture.h"

namespace tarven::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

// A function rather than a finished text, so the adapter decides whether the statement is rendered
// at all. It yields the SQL and a row count of 3.
const ormLogger::SqlAndRows kSql = [] { return std::pair<std::string, int64_t>("SELECT 1", 3); };

// The log writes levels in upper case (with colours); match the word only.
bool HasLevel(const nlohmann::json& entry, const std::string& level) {
  return entry["level"].get<std::string>().find(level) != std::string::npos;
}

// 100ms is the slow-query threshold; tests age a statement by 150ms to pass it.
ormLogger MakeAdapter(const CapturedLog& c, LogLevel level) {
  return ormLogger(c.log, 100ms, true, level);
}

TEST(OrmLoggerTrace, PicksOneEntryPerStatement) {
  const Error not_found(kRecordNotFound);
  const Error wrapped = Error::Wrap("lookup", not_found);
  const Error failed("ERROR: boom (SQLSTATE 42000)");
  struct Case {
    const char* name;
    LogLevel level;
    std::chrono::milliseconds took;
    const Error* err;
    const char* want_msg;  // null: no entry
  };
  // Failure wins over slow, and slow over ordinary. A bare not-found error does not count as a
  // failure, so at 150ms it is logged as slow and at 0ms as an ordinary query; the same error
  // wrapped does count as one.
  const std::vector<Case> cases = {
      {"fast success", LogLevel::kInfo, 0ms, nullptr, "SQL 查询"},
      {"slow success", LogLevel::kInfo, 150ms, nullptr, "慢查询检测"},
      {"failure", LogLevel::kInfo, 0ms, &failed, "SQL 查询失败"},
      {"slow failure is a failure", LogLevel::kInfo, 150ms, &failed, "SQL 查询失败"},
      {"slow not-found is only slow", LogLevel::kInfo, 150ms, &not_found, "慢查询检测"},
      {"fast not-found is ordinary", LogLevel::kInfo, 0ms, &not_found, "SQL 查询"},
      {"wrapped not-found is a failure", LogLevel::kInfo, 0ms, &wrapped, "SQL 查询失败"},
      {"warn level drops ordinary", LogLevel::kWarn, 0ms, nullptr, nullptr},
      {"warn level keeps slow", LogLevel::kWarn, 150ms, nullptr, "慢查询检测"},
      {"error level drops slow", LogLevel::kError, 150ms, nullptr, nullptr},
      {"error level keeps failure", LogLevel::kError, 0ms, &failed, "SQL 查询失败"},
  };
  for (const Case& c : cases) {
    CapturedLog capture;
    // Setting the start back by took makes a statement slow without sleeping.
    MakeAdapter(capture, c.level)
        .Trace(Context::Background(), ormLogger::Clock::now() - c.took, kSql, c.err);
    const auto entries = capture.sink->Entries();
    if (c.want_msg == nullptr) {
      EXPECT_TRUE(entries.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0]["msg"], c.want_msg) << c.name;
    EXPECT_EQ(entries[0]["sql"], "SELECT 1") << c.name;
    EXPECT_EQ(entries[0]["rows"], 3) << c.name;
    // Milliseconds become seconds: 150 / 1000.0 is 0.15. The real time spent since the start adds
    // to it, hence at least and not equal.
    EXPECT_GE(entries[0]["elapsed"].get<double>(), c.took.count() / 1000.0) << c.name;
  }
}

// Statements expected to be refused now and then (the pieces tried to isolate refused rows)
// log their failure at Debug, with its error, and nothing at Error.
TEST(OrmLoggerTrace, ExpectedRefusalsAreLoggedAtDebug) {
  CapturedLog capture;
  const Error failed("ERROR: value too long (SQLSTATE 22001)");
  // Only the context differs from a plain failure, which the next test finds at ERROR.
  MakeAdapter(capture, LogLevel::kInfo)
      .Trace(ExpectRefusals(Context::Background()), ormLogger::Clock::now(), kSql, &failed);
  const auto entries = capture.sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "SQL 查询失败");
  EXPECT_TRUE(HasLevel(entries[0], "DEBUG"));
  EXPECT_EQ(entries[0]["error"], "ERROR: value too long (SQLSTATE 22001)");
}

TEST(OrmLoggerTrace, EntriesCarryTheirFields) {
  CapturedLog capture;
  const ormLogger adapter = MakeAdapter(capture, LogLevel::kInfo);
  const Error failed("ERROR: boom (SQLSTATE 42000)");
  adapter.Trace(Context::Background(), ormLogger::Clock::now(), kSql, &failed);
  adapter.Trace(Context::Background(), ormLogger::Clock::now() - 150ms, kSql, nullptr);
  adapter.Trace(Context::Background(), ormLogger::Clock::now(), kSql, nullptr);
  const auto entries = capture.sink->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(HasLevel(entries[0], "ERROR"));
  EXPECT_EQ(entries[0]["error"], "ERROR: boom (SQLSTATE 42000)");
  EXPECT_TRUE(HasLevel(entries[1], "WARN"));
  EXPECT_EQ(entries[1]["threshold"], 0.1);
  EXPECT_TRUE(HasLevel(entries[2], "DEBUG"));
  EXPECT_FALSE(entries[2].contains("threshold"));
}

TEST(OrmLoggerTrace, DebugEntriesNeedADebugApplicationLog) {
  // The adapter's kInfo lets an ordinary statement through, but its entry is written at Debug,
  // which this log, set to kInfo, drops.
  CapturedLog capture(logger::Level::kInfo);
  MakeAdapter(capture, LogLevel::kInfo)
      .Trace(Context::Background(), ormLogger::Clock::now(), kSql, nullptr);
  EXPECT_TRUE(capture.sink->Entries().empty());
}

TEST(OrmLoggerLogMode, SilentAdapterLogsNothingAndNeverRendersTheStatement) {
  CapturedLog capture;
  const ormLogger original = MakeAdapter(capture, LogLevel::kInfo);
  const ormLogger silent = original.LogMode(LogLevel::kSilent);
  int calls = 0;
  const ormLogger::SqlAndRows counting = [&] {
    ++calls;
    return std::pair<std::string, int64_t>("SELECT 1", 0);
  };
  const Error failed("boom");
  // Both slow and failed, so any other level would have logged it and called counting.
  silent.Trace(Context::Background(), ormLogger::Clock::now() - 150ms, counting, &failed);
  silent.Error(Context::Background(), "x %d", 1);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.sink->Entries().empty());

  EXPECT_EQ(original.level(), LogLevel::kInfo);
  // The same function through the original adapter is called once, so LogMode returned a changed
  // copy and left its source alone.
  original.Trace(Context::Background(), ormLogger::Clock::now(), counting, &failed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.sink->Entries().size(), 1u);
}

TEST(OrmLoggerMessages, FormatPrintfStyleAtTheirLevel) {
  CapturedLog capture;
  const ormLogger info = MakeAdapter(capture, LogLevel::kInfo);
  info.Info(Context::Background(), "opened %d of %s", 3, "pool");
  info.Warn(Context::Background(), "100% busy");  // no data: the text as it stands
  info.Error(Context::Background(), "bad %d");
  // Below the kWarn adapter's level, so the count stays at three.
  MakeAdapter(capture, LogLevel::kWarn).Info(Context::Background(), "dropped %d", 1);
  const auto entries = capture.sink->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(HasLevel(entries[0], "INFO"));
  EXPECT_EQ(entries[0]["msg"], "opened 3 of pool");
  EXPECT_TRUE(HasLevel(entries[1], "WARN"));
  EXPECT_EQ(entries[1]["msg"], "100% busy");
  EXPECT_TRUE(HasLevel(entries[2], "ERROR"));
  EXPECT_EQ(entries[2]["msg"], "bad %d");
  EXPECT_EQ(entries[0].size(), 3u);  // level, time, msg: no fields
}

}  // namespace
}  // namespace tarven::database
