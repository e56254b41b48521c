/*
 * Checks the conversion between RFC 3339 text and time points in both directions. Reading must
 * accept offsets and fractions and reject near misses with one fixed message; writing must give
 * UTC with three decimals that can be read back.
 */
#include "time_text.h"

#include <gtest/gtest.h>

namespace tarven::queue_cli {
namespace {

using namespace std::chrono;

TEST(Rfc3339Test, ReadsOffsetsAndFractions) {
  // Most rows denote this instant: 16:30 at +08:00 and 03:00 at -05:30 are both 08:30 UTC. Digits
  // beyond milliseconds are cut, not rounded, so .123999 gives 123 ms.
  const SysTime base = sys_days(year(2026) / 3 / 1) + hours(8) + minutes(30);
  const struct {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2026-03-01T08:30:00Z", base},
      {"2026-03-01t08:30:00z", base},
      {"2026-03-01T16:30:00+08:00", base},
      {"2026-03-01T03:00:00-05:30", base},
      {"2026-03-01T08:30:00.5Z", base + milliseconds(500)},
      {"2026-03-01T08:30:00.123999Z", base + milliseconds(123)},
      {"2024-02-29T00:00:00Z", sys_days(year(2024) / 2 / 29)},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(Rfc3339Test, RefusesMalformedText) {
  for (const char* text :
       {"", "2026-03-01", "2026-03-01T08:30:00", "2026-03-01 08:30:00Z", "2026-02-30T08:30:00Z",
        "2026-13-01T08:30:00Z", "2026-03-01T24:00:00Z", "2026-03-01T08:30:00.Z",
        "2026-03-01T08:30:00+0800", "2026-03-01T08:30:00Zjunk", "26-03-01T08:30:00Z"}) {
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message(), "invalid time \"" + std::string(text) +
                                       "\" (expected RFC 3339, e.g. 2026-03-01T08:30:00Z)");
  }
}

TEST(Rfc3339Test, WritesUtcWithMillisecondsAndReadsItBack) {
  // The extra 900 microseconds would round 7 ms up to 8; the expected .007 shows that they are
  // dropped, which is why the round trip is compared with the floor.
  const SysTime t = sys_days(year(1999) / 12 / 31) + hours(23) + minutes(59) + seconds(58) +
                    milliseconds(7) + microseconds(900);
  EXPECT_EQ(FormatRfc3339(t), "1999-12-31T23:59:58.007Z");
  EXPECT_EQ(*ParseRfc3339(FormatRfc3339(t)), floor<milliseconds>(t));
}

}  // namespace
}  // namespace tarven::queue_cli
