/*
 * Checks two text conversions without a server: rendering a statement with its arguments written
 * in for the log, and converting timestamps to and from PostgreSQL's text form. Expected values
 * are written out by hand, apart from one round trip that starts from the current time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/statement.h"
#include "database/time_text.h"

namespace tarven::database {
namespace {

using std::chrono::system_clock;

TEST(RenderForLog, InlinesEachValueInPlaceOfItsPlaceholder) {
  std::vector<Arg> args;
  // Ten arguments make $10 a two-digit placeholder: it must become 1000, not the first value
  // followed by a 0. $11 and $0 match no argument and stay as they are.
  for (int i = 1; i <= 10; ++i)
    args.push_back(Arg::Int(i * 100));
  args[0] = Arg::Text("it's");
  args[1] = Arg::Null();
  args[2] = Arg::Bool(true);
  const std::vector<std::string> list = {"a", "b\"c", "d,e"};
  args[3] = Arg::TextArray(list);
  const Statement st{"SELECT $1, $2, $3 WHERE x = ANY($4) AND y IN ($10, $9) AND z = $11 -- $0",
                     args};
  EXPECT_EQ(RenderForLog(st),
            R"(SELECT 'it''s', NULL, true WHERE x = ANY('{"a","b\"c","d,e"}') AND y IN (1000, 900))"
            " AND z = $11 -- $0");
}

TEST(TimestampText, ParsesWhatTheServerWrites) {
  // Builds a UTC time on 1 May 2024. The local times below all mean 02:03:04 UTC; 23:03:04-03 on
  // 30 April, for instance, is three hours behind and so falls on the next day.
  const auto utc = [](int h, int m, int s, int us) {
    using namespace std::chrono;
    return system_clock::time_point(sys_days(2024y / 5 / 1) + hours(h) + minutes(m) + seconds(s) +
                                    microseconds(us));
  };
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  const std::vector<Case> cases = {
      {"2024-05-01 10:03:04+08", utc(2, 3, 4, 0)},
      {"2024-05-01 10:03:04.5+08", utc(2, 3, 4, 500000)},
      {"2024-05-01 10:03:04.123456+08", utc(2, 3, 4, 123456)},
      {"2024-05-01 07:33:04+05:30", utc(2, 3, 4, 0)},
      {"2024-04-30 23:03:04-03", utc(2, 3, 4, 0)},
  };
  for (const Case& c : cases) {
    Result<system_clock::time_point> t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:03:04", "2024-13-01 10:03:04+08",
                          "2024-05-01 10:03:04.+08", "2024-05-01 10:03:04+08x", "infinity"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
}

TEST(TimestampText, FormatReadsBackToTheSameMicrosecond) {
  // The text carries microseconds, so a finer clock reading has to be cut down first or it would
  // not compare equal.
  const auto t = std::chrono::floor<std::chrono::microseconds>(system_clock::now());
  const std::string text = FormatTimestamp(t);
  EXPECT_EQ(text.substr(text.size() - 3), "+00");
  Result<system_clock::time_point> back = ParseTimestamp(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace tarven::database
