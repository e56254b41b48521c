/*
 * Pins down the exact bytes of log output, from whole entries down to the helpers that append
 * strings, durations, times and caller positions. The entry tests send one call through a Logger
 * and a Core into a memory sink, with a fixed clock and time zone, and compare the captured text.
 * The helper tests call the append functions directly on a string that starts empty. Anything that
 * parses the log relies on these forms, so a changed expectation here is a change of format.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logger/core.h"
#include "logger/entry_encoder.h"
#include "logger/json_text.h"
#include "logger/log_time.h"
#include "logger/test_sinks.h"

namespace tarven::logger {
namespace {

using testing::FixedTime;
using testing::MemorySink;

// One logger over a memory sink at a fixed time; the caller position is the test's own.
class EncoderTest : public ::testing::Test {
 protected:
  // The expected times carry +0800, so the process must not depend on the time zone of the
  // machine.
  void SetUp() override { testing::UseShanghaiZone(); }

  // Options are taken by value so that the clock can be replaced without affecting the caller. If
  // the call yields no entry or several, the returned text states the count, which makes the
  // comparison in the test fail with a readable reason.
  std::string WriteOne(CoreOptions options, Level level, std::string_view msg,
                       Logger::Fields fields, std::source_location loc) {
    auto sink = std::make_shared<MemorySink>();
    options.now = &FixedTime;
    Logger log(std::make_shared<Core>(options, std::vector<std::shared_ptr<Sink>>{sink}));
    log.Log(level, msg, fields, loc);
    auto entries = sink->entries();
    return entries.size() == 1 ? entries[0] : "<" + std::to_string(entries.size()) + " entries>";
  }

  // Builds the expected position from the same location that the logger receives, so adding lines
  // to this file does not break the tests.
  static std::string CallerOf(const std::source_location& loc) {
    return "logger/encoder_test.cpp:" + std::to_string(loc.line());
  }
};

TEST_F(EncoderTest, JsonLineHasKeysInOrderAndTypedFields) {
  const Error cause("连接被拒绝");
  const auto loc = std::source_location::current();
  const std::string line = WriteOne(CoreOptions{.level = Level::kDebug, .add_stack_trace = false},
                                    Level::kInfo, "任务完成",
                                    {String("task_type", "iot_card:import"), Int("task_id", -42),
                                     Uint("rows", 18446744073709551615u), Bool("ok", true),
                                     Duration("elapsed", std::chrono::milliseconds(100)),
                                     Duration("wait", std::chrono::minutes(5)), Err(cause),
                                     RawJson("queues", R"({"critical":6,"default":3})")},
                                    loc);
  EXPECT_EQ(line, R"({"level":"\u001b[34mINFO\u001b[0m","time":"2026-01-26T15:04:05.123+0800",)"
                  R"("caller":")" +
                      CallerOf(loc) +
                      R"(","msg":"任务完成","task_type":"iot_card:import","task_id":-42,)"
                      R"("rows":18446744073709551615,"ok":true,"elapsed":0.1,"wait":300,)"
                      R"("error":"连接被拒绝","queues":{"critical":6,"default":3}})"
                      "\n");
}

TEST_F(EncoderTest, JsonLineWithoutCallerOrFields) {
  const std::string line = WriteOne(CoreOptions{.add_caller = false, .add_stack_trace = false},
                                    Level::kWarn, "m", {}, std::source_location::current());
  EXPECT_EQ(line,
            R"({"level":"\u001b[33mWARN\u001b[0m","time":"2026-01-26T15:04:05.123+0800","msg":"m"})"
            "\n");
}

TEST_F(EncoderTest, ConsoleLineIsTabSeparatedWithRawColours) {
  const auto loc = std::source_location::current();
  const std::string with_fields =
      WriteOne(CoreOptions{.encoding = Encoding::kConsole, .add_stack_trace = false}, Level::kInfo,
               "Redis 已连接", {String("address", "127.0.0.1:6379"), Int("db", 0)}, loc);
  EXPECT_EQ(with_fields, "2026-01-26T15:04:05.123+0800\t\x1b[34mINFO\x1b[0m\t" + CallerOf(loc) +
                             "\tRedis 已连接\t{\"address\":\"127.0.0.1:6379\",\"db\":0}\n");

  const std::string without_fields = WriteOne(
      CoreOptions{.level = Level::kDebug, .encoding = Encoding::kConsole, .add_stack_trace = false},
      Level::kDebug, "tab\there", {}, loc);
  // With no fields, the line ends right after the message, with no empty object. The tab inside
  // the message is passed through unescaped.
  EXPECT_EQ(without_fields, "2026-01-26T15:04:05.123+0800\t\x1b[35mDEBUG\x1b[0m\t" + CallerOf(loc) +
                                "\ttab\there\n");
}

// The frames depend on the build and the platform, so only the text before the trace, its end and
// the frame separator are compared.
TEST_F(EncoderTest, StackTraceComesLastAtErrorOnly) {
  const auto loc = std::source_location::current();
  const std::string json = WriteOne(CoreOptions{}, Level::kError, "失败", {Int("n", 1)}, loc);
  const std::string prefix =
      R"({"level":"\u001b[31mERROR\u001b[0m","time":"2026-01-26T15:04:05.123+0800","caller":")" +
      CallerOf(loc) + R"(","msg":"失败","n":1,"stacktrace":")";
  ASSERT_EQ(json.substr(0, prefix.size()), prefix);
  // These three characters close the trace string, the object and the line, so no field can come
  // after the trace.
  EXPECT_EQ(json.substr(json.size() - 3), "\"}\n");
  // Looks for the escaped form, a backslash with n and a backslash with t, because a real line
  // feed would split the JSON entry. The search starts behind the prefix, within the trace.
  EXPECT_NE(json.find("\\n\\t", prefix.size()), std::string::npos) << "frames: name LF TAB place";

  // Uses the same default options as the error entry, so the missing trace is due to the level
  // alone.
  const std::string warn = WriteOne(CoreOptions{}, Level::kWarn, "注意", {}, loc);
  EXPECT_EQ(warn.find("stacktrace"), std::string::npos);

  const std::string console =
      WriteOne(CoreOptions{.encoding = Encoding::kConsole}, Level::kError, "失败", {}, loc);
  const std::string first_line =
      "2026-01-26T15:04:05.123+0800\t\x1b[31mERROR\x1b[0m\t" + CallerOf(loc) + "\t失败\n";
  ASSERT_EQ(console.substr(0, first_line.size()), first_line);
  // On the console the trace takes lines of its own after the entry, so one entry may span several
  // lines.
  EXPECT_GT(console.size(), first_line.size() + 2) << "stack trace follows the first line";
  EXPECT_EQ(console.back(), '\n');
}

TEST_F(EncoderTest, LevelNamesAndColours) {
  EXPECT_EQ(ColoredLevelName(Level::kDebug), "\x1b[35mDEBUG\x1b[0m");
  EXPECT_EQ(ColoredLevelName(Level::kInfo), "\x1b[34mINFO\x1b[0m");
  EXPECT_EQ(ColoredLevelName(Level::kWarn), "\x1b[33mWARN\x1b[0m");
  EXPECT_EQ(ColoredLevelName(Level::kError), "\x1b[31mERROR\x1b[0m");
  EXPECT_EQ(ColoredLevelName(Level::kFatal), "\x1b[31mFATAL\x1b[0m");
}

TEST(JsonTextTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe4\xb8x", R"("\ufffd\ufffdx")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(JsonTextTest, DurationsAsSeconds) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string out;
  };
  // Values are written as plain decimals without an exponent or trailing zeros, even for 1 ns. The
  // largest count is 9223372036.854775807 s, more digits than a double can hold, so the expected
  // text is rounded to 9223372036.854776.
  const Case cases[] = {
      {std::chrono::milliseconds(100), "0.1"},
      {std::chrono::minutes(5), "300"},
      {std::chrono::milliseconds(12), "0.012"},
      {nanoseconds(0), "0"},
      {nanoseconds(1), "0.000000001"},
      {nanoseconds(1'500'000'001), "1.500000001"},
      {-std::chrono::milliseconds(250), "-0.25"},
      {nanoseconds(INT64_MAX), "9223372036.854776"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendSeconds(out, c.in);
    EXPECT_EQ(out, c.out) << c.in.count() << " ns";
  }
}

TEST(LogTimeTest, OffsetFormsAndUtc) {
  // Holds the local clock reading. AppendIsoTime adds the offset as a suffix and does not shift
  // the hour, so the date and the time are the same in every case below.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 26;
  local.tm_hour = 15;
  local.tm_min = 4;
  local.tm_sec = 5;
  struct Case {
    long offset;
    int millisecond;
    std::string out;
  };
  // An offset of zero is written as Z. Minus 12600 s is 3 h 30 min and gives -0330, and 7 ms is
  // padded to 007.
  const Case cases[] = {
      {8 * 3600, 123, "2026-01-26T15:04:05.123+0800"},
      {0, 7, "2026-01-26T15:04:05.007Z"},
      {-(3 * 3600 + 30 * 60), 0, "2026-01-26T15:04:05.000-0330"},
      {5 * 3600 + 45 * 60, 999, "2026-01-26T15:04:05.999+0545"},
  };
  for (const Case& c : cases) {
    local.tm_gmtoff = c.offset;
    std::string out;
    AppendIsoTime(out, local, c.millisecond);
    EXPECT_EQ(out, c.out);
  }
}

TEST(LogTimeTest, BackupTimeTextAndParsing) {
  // This test does not use the EncoderTest fixture, so it sets the zone itself; both the text and
  // the parsing depend on it.
  testing::UseShanghaiZone();
  EXPECT_EQ(BackupTimeText(FixedTime()), "2026-01-26T15-04-05.123");
  EXPECT_EQ(ParseBackupTime("2026-01-26T15-04-05.123"), FixedTime());
  EXPECT_EQ(DefaultTimeText(FixedTime()), "2026-01-26 15:04:05.123000000 +0800 CST");
  // Each text breaks one rule: missing milliseconds, colons in the time, 30 February, month 13,
  // hour 24, a letter in the milliseconds, and a character in front.
  for (const char* bad :
       {"2026-01-26T15-04-05", "2026-01-26T15:04:05.123", "2026-02-30T15-04-05.123",
        "2026-13-01T00-00-00.000", "2026-01-26T24-00-00.000", "2026-01-26T15-04-05.12x",
        "x2026-01-26T15-04-05.123"}) {
    EXPECT_FALSE(ParseBackupTime(bad).has_value()) << bad;
  }
  // 2024 is a leap year, so the day check must depend on the year and not reject 29 February
  // outright.
  EXPECT_TRUE(ParseBackupTime("2024-02-29T00-00-00.000").has_value());
}

TEST(CallerTest, LastDirectoryAndFileOrUndefined) {
  std::string out;
  AppendCaller(out, std::source_location::current());
  // The line number is cut off at the colon, so the check does not depend on where the call
  // stands.
  EXPECT_EQ(out.substr(0, out.find(':')), "logger/encoder_test.cpp");
  std::string unknown;
  // A default-constructed location refers to no call site, and the encoder must write a fixed word
  // instead of an empty name.
  AppendCaller(unknown, std::source_location());
  EXPECT_EQ(unknown, "undefined");
}

}  // namespace
}  // namespace tarven::logger
