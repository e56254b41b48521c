/*
 * Pins down the text form of durations in both directions, with nanosecond counts in int64_t as
 * the common measure. One pair of tables covers what ParseDuration accepts and the exact messages
 * it gives on refusal, another the compact form that FormatDuration writes. The last test feeds
 * formatted text back into the parser, so a change to the syntax on one side has to be matched on
 * the other.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarven {
namespace {

using std::chrono::nanoseconds;

// Unit sizes in nanoseconds. Note that kMin is one minute, while kMin64 is the lowest int64_t.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

struct ParseCase {
  std::string text;
  int64_t want;
};

TEST(ParseDurationTest, AcceptsGoodText) {
  // Units may come in any order, as in "10.5s4m". 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so whole numbers must stay in integer arithmetic. Fractions are subtler:
  // 0.8301034832854775807h is 2988372539827.72ns and loses its .72, yet 0.3333333333333333333h, a
  // hair under 20 minutes, must give exactly 20 minutes. Rounding to the nearest nanosecond would
  // fail the first, exact truncation the second.
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"30s", 30 * kSec},
      {"1478s", 1478 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"-2s", -2 * kSec},
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"1.0s", kSec},
      {"1.004s", kSec + 4 * kMs},
      {"100.00100s", 100 * kSec + 1 * kMs},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13 * kMs},
      {"300ms", 300 * kMs},
      {"14s", 14 * kSec},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      {"1h30m", 90 * kMin},
      {"1.5h", 90 * kMin},
      {"3h30m", 3 * kHour + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5'000 + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"-9223372036854775.808us", kMin64},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  for (const auto& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

TEST(ParseDurationTest, RejectsBadTextWithReason) {
  // A bare "0" parses, but "3" needs a unit. A unit runs up to the next digit or dot, so the
  // trailing space in "1s " becomes part of the unit name. Overflow is checked on the sum as well:
  // 9223372036854ms, 775us and 808ns each fit, but together they are one nanosecond above kMax.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid duration \"\""},
      {"3", "missing unit in duration \"3\""},
      {"10", "missing unit in duration \"10\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {"-.", "invalid duration \"-.\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : cases) {
    Result<nanoseconds> got = ParseDuration(text);
    // The streamed text is evaluated only when the assertion fails, which is when got does hold a
    // value.
    ASSERT_FALSE(got.ok()) << text << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

TEST(FormatDurationTest, WritesCompactForm) {
  // Below one second a single unit is chosen and trailing zeros are dropped, so 1100 is "1.1µs".
  // From one minute up, the smaller units are written even when zero, as in "5m0s" and "1h0m0s".
  // The kMin64 case matters because its magnitude does not fit in int64_t, so plain negation would
  // overflow.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {10, "10ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200 * 1000, "2.2ms"},
      {500 * kMs, "500ms"},
      {kSec - 1, "999.999999ms"},
      {kSec, "1s"},
      {4 * kSec, "4s"},
      {1500 * kMs, "1.5s"},
      {3 * kSec + 1, "3.000000001s"},
      {5 * kMin + kSec, "5m1s"},
      {5 * kMin, "5m0s"},
      {kHour, "1h0m0s"},
      {721 * kHour, "721h0m0s"},
      {4 * kMin + 5 * kSec + 1001 * 1000, "4m5.001001s"},
      {5 * kHour + 6 * kMin + 7 * kSec + 1, "5h6m7.000000001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {-1, "-1ns"},
      {-2 * kSec, "-2s"},
      {-(90 * kMin), "-1h30m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin64, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds{ns}), want) << ns;
  }
}

TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  // The samples reach the nanosecond and microsecond forms, a nine-digit fraction, a negative
  // value and both int64_t limits, where losing a single nanosecond would show.
  for (int64_t ns :
       {int64_t{1}, int64_t{1500}, 250 * kMs, 3 * kSec + 1, 721 * kHour, -kMin, kMax, kMin64}) {
    Result<nanoseconds> back = ParseDuration(FormatDuration(nanoseconds{ns}));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace tarven
