/*
 * Runs the process-wide app and access loggers, as well as loggers built by hand on a Core, and
 * checks the exact text that reaches files, standard output, standard error or memory. Each test
 * first pins the time zone and works in its own temporary directory. Tests that use the
 * process-wide loggers call InitLoggers before fetching one, except the last, which checks what
 * happens without it. The tests of Fatal run in child processes, because that call ends the
 * process; the parent then judges the exit code and, where there is one, the file left behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/core.h"
#include "logger/init.h"
#include "logger/logger.h"
#include "logger/rotating_file_writer.h"
#include "logger/test_files.h"
#include "logger/test_sinks.h"

namespace tarven::logger {
namespace {

using testing::FdCapture;
using testing::ReadFile;
using testing::TempDir;

int CountLines(const std::string& text) {
  // Counts line ends, so a last line without a newline is not counted: "a\nb" gives 1.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseShanghaiZone(); }

  // A max_size of 1 means one megabyte, far more than these tests write, so no rotation splits the
  // output they read back.
  config::LogRotationConfig Rotation(const std::string& name) const {
    return {.filename = dir_ / name, .max_size = 1, .max_backups = 3, .max_age = 7};
  }

  // The test framework builds a new fixture for each test, so tests can reuse the same file names
  // without seeing each other's output.
  TempDir dir_;
};

TEST_F(LoggerTest, ParseLevelIsExactAndDefaultsToInfo) {
  struct Case {
    const char* text;
    Level level;
  };
  // Matching is case-sensitive. "fatal" also falls back to info, although loggers have a Fatal
  // method: it is not a level that can be configured by name.
  for (const Case& c :
       {Case{"debug", Level::kDebug}, Case{"info", Level::kInfo}, Case{"warn", Level::kWarn},
        Case{"error", Level::kError}, Case{"DEBUG", Level::kInfo}, Case{"trace", Level::kInfo},
        Case{"fatal", Level::kInfo}, Case{"", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  }
}

TEST_F(LoggerTest, WarnLevelFiltersAndStackTraceStartsAtError) {
  ASSERT_TRUE(InitLoggers("warn", false, Rotation("app.log"), Rotation("access.log")));
  Logger log = GetAppLogger();
  log.Debug("调试");
  log.Info("信息");
  log.Warn("警告", {String("k", "v")});
  log.Error("错误");
  ASSERT_TRUE(Sync());

  const std::string text = ReadFile(dir_ / "app.log");
  ASSERT_EQ(CountLines(text), 2) << text;
  // Splits the two lines at the first newline: with "W\nE\n", warn is "W" and error is "E\n".
  const std::string warn = text.substr(0, text.find('\n'));
  const std::string error = text.substr(warn.size() + 1);
  // The closing brace directly after the field shows that nothing follows it in a warn entry.
  EXPECT_NE(warn.find(R"("msg":"警告","k":"v"})"), std::string::npos) << warn;
  EXPECT_EQ(warn.find("stacktrace"), std::string::npos);
  EXPECT_NE(error.find(R"("msg":"错误","stacktrace":")"), std::string::npos) << error;
  EXPECT_NE(error.find("\"caller\":\"logger/logger_test.cpp:"), std::string::npos);
}

TEST_F(LoggerTest, UnknownLevelNameRunsAtInfo) {
  ASSERT_TRUE(InitLoggers("DEBUG", false, Rotation("app.log"), Rotation("access.log")));
  Logger log = GetAppLogger();
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
}

TEST_F(LoggerTest, AccessLoggerIsPlainJsonAndOpensNothingUntilUsed) {
  ASSERT_TRUE(InitLoggers("debug", false, Rotation("app.log"), Rotation("access.log")));
  // Sync must succeed even while no file has been opened.
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(dir_.Names().empty()) << "log files are opened by their first write";

  Logger access = GetAccessLogger();
  // The "debug" level given to InitLoggers does not reach the access logger, which keeps debug
  // off.
  EXPECT_FALSE(access.Enabled(Level::kDebug));
  access.Error("请求", {Int("status", 500)});
  const std::string line = ReadFile(dir_ / "access.log");
  EXPECT_EQ(line.find("caller"), std::string::npos) << line;
  EXPECT_EQ(line.find("stacktrace"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("msg":"请求","status":500})"), std::string::npos) << line;
}

TEST_F(LoggerTest, DevelopmentWritesConsoleLineToFileThenStdout) {
  ASSERT_TRUE(InitLoggers("info", true, Rotation("app.log"), Rotation("access.log")));
  // The capture must start before the first entry and be taken before the comparison, or part of
  // the output would go to the real standard output.
  FdCapture out(STDOUT_FILENO);
  GetAppLogger().Info("启动", {Int("concurrency", 10)});
  GetAppLogger().Info("无字段");
  const std::string printed = out.Take();

  const std::string file = ReadFile(dir_ / "app.log");
  EXPECT_EQ(printed, file);
  ASSERT_EQ(CountLines(file), 2) << file;
  EXPECT_NE(file.find("\t\x1b[34mINFO\x1b[0m\tlogger/logger_test.cpp:"), std::string::npos);
  EXPECT_NE(file.find("\t启动\t{\"concurrency\":10}\n"), std::string::npos) << file;
  // Without fields the line ends right after the message, with no trailing tab and no empty
  // braces.
  EXPECT_NE(file.find("\t无字段\n"), std::string::npos) << file;
}

TEST_F(LoggerTest, FailedWriteGoesToStderrAndLoggingCarriesOn) {
  // The second argument is a limit in bytes that takes the place of max_size. The 300-byte message
  // alone exceeds 200, so the first entry is refused while the short second one fits.
  auto file = std::make_shared<RotatingFileWriter>(Rotation("app.log"), 200);
  // Leaving the caller out and fixing the clock makes the entry's length, and so the reported
  // text, predictable.
  Logger log(std::make_shared<Core>(CoreOptions{.add_caller = false, .now = &testing::FixedTime},
                                    std::vector<std::shared_ptr<Sink>>{file}));
  FdCapture err(STDERR_FILENO);
  log.Info(std::string(300, 'x'));
  log.Info("之后");
  const std::string reported = err.Take();

  // The reported length covers the whole encoded entry with its newline: 80 bytes before the
  // message, 300 of message and 3 after it, 383 in all.
  const std::string entry =
      R"({"level":"\u001b[34mINFO\u001b[0m","time":"2026-01-26T15:04:05.123+0800","msg":")" +
      std::string(300, 'x') + "\"}\n";
  EXPECT_EQ(reported, "2026-01-26 15:04:05.123000000 +0800 CST write error: write length " +
                          std::to_string(entry.size()) + " exceeds maximum file size 200\n");
  const std::string written = ReadFile(dir_ / "app.log");
  EXPECT_EQ(CountLines(written), 1);
  EXPECT_NE(written.find("之后"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  auto sink = std::make_shared<testing::MemorySink>();
  Logger log(std::make_shared<Core>(CoreOptions{}, std::vector<std::shared_ptr<Sink>>{sink}));
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Letter and length both depend on the thread: thread 0 logs 100 times 'a', thread 3 logs
      // 250 times 'd'.
      const std::string payload(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i)
        log.Info("m", {String("p", payload), Int("i", i)});
    });
  }
  for (auto& thread : threads)
    thread.join();
  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
  for (const std::string& entry : entries) {
    // Skips the five characters of "p":" to reach the first payload letter. That letter gives the
    // expected length, for example 'c' means 200, so a cut or mixed payload fails the search
    // below.
    const char fill = entry[entry.find(R"("p":")") + 5];
    const std::string payload(100 + (fill - 'a') * 50, fill);
    EXPECT_NE(entry.find("\"p\":\"" + payload + "\",\"i\":"), std::string::npos) << entry;
  }
}

TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithOne) {
  // A forked child shares this test's directory. It builds its own logger: the process-wide ones
  // own clean-up threads that do not exist in the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  // EXPECT_EXIT waits for the child to end, so the parent can read this file straight afterwards.
  const std::string path = dir_ / "app.log";
  EXPECT_EXIT(
      {
        Logger log(std::make_shared<Core>(
            CoreOptions{}, std::vector<std::shared_ptr<Sink>>{
                               std::make_shared<RotatingFileWriter>(Rotation("app.log"))}));
        log.Fatal("连接 Redis 失败", {Err(Error("dial tcp: refused"))});
      },
      ::testing::ExitedWithCode(1), "");
  const std::string line = ReadFile(path);
  EXPECT_NE(line.find(R"({"level":"\u001b[31mFATAL\u001b[0m")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("msg":"连接 Redis 失败","error":"dial tcp: refused","stacktrace":")"),
            std::string::npos)
      << line;
}

TEST_F(LoggerTest, FatalOnDiscardingLoggerStillExits) {
  // A default-built Logger has been given nowhere to write, yet Fatal must still end the process
  // with code 1.
  EXPECT_EXIT(Logger().Fatal("x"), ::testing::ExitedWithCode(1), "");
}

// The child of a "threadsafe" death test runs this test alone in a fresh process, so nothing has
// called InitLoggers there yet.
TEST_F(LoggerTest, AppLoggerBeforeInitDiscardsEverything) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger log = GetAppLogger();
        bool any = false;
        for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
          // The exit code is the child's one way to report back, so the answers for four levels on
          // both loggers are folded into a single flag. Code 3 stands for an enabled level or a
          // failed Sync.
          any = any || log.Enabled(level) || GetAccessLogger().Enabled(level);
        }
        log.Error("无处可写");
        std::exit(any || !Sync().ok() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarven::logger
