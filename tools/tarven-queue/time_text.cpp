/*
 * Converts between RFC 3339 text and system clock times. Parsing chains small readers over one
 * shared position: each starts where the previous one stopped and advances it on success, so their
 * order is the grammar. The readers check mostly shape, and ParseRfc3339 checks calendar and clock
 * ranges once the whole text has matched. Formatting goes the other way, splitting a time into a
 * UTC date and a time of day.
 */
#include "time_text.h"

#include <cctype>
#include <cstdio>

namespace tarven::queue_cli {
namespace {

using namespace std::chrono;

// Reads exactly `width` digits at `pos`; false when they are not all digits.
bool ReadDigits(std::string_view text, size_t& pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool Expect(std::string_view text, size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// The fraction of a second after the '.', truncated to milliseconds.
bool ReadFraction(std::string_view text, size_t& pos, milliseconds& out) {
  // A missing fraction counts as success and leaves `out` untouched, so the caller must set it to
  // zero first.
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  const size_t start = pos;
  int ms = 0;
  // Digits after the third are consumed but dropped, so that the offset reader starts at the zone.
  // ".98765" gives 987.
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    if (pos - start < 3) ms = ms * 10 + (text[pos] - '0');
  }
  if (pos == start) return false;
  // Scales short fractions up to milliseconds: ".5" reads as 5, then becomes 500.
  for (size_t digits = pos - start; digits < 3; ++digits)
    ms *= 10;
  out = milliseconds(ms);
  return true;
}

// "Z" or "+HH:MM" / "-HH:MM": the offset east of UTC.
bool ReadOffset(std::string_view text, size_t& pos, minutes& out) {
  if (Expect(text, pos, "Zz")) {
    out = minutes(0);
    return true;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
  const int sign = text[pos++] == '-' ? -1 : 1;
  int h = 0, m = 0;
  if (!ReadDigits(text, pos, 2, h) || !Expect(text, pos, ":") || !ReadDigits(text, pos, 2, m)) {
    return false;
  }
  if (h > 23 || m > 59) return false;
  out = minutes(sign * (h * 60 + m));
  return true;
}

}  // namespace

Result<SysTime> ParseRfc3339(std::string_view text) {
  const Error invalid("invalid time \"" + std::string(text) +
                      "\" (expected RFC 3339, e.g. 2026-03-01T08:30:00Z)");
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  milliseconds fraction{0};
  minutes offset{0};
  const bool read =
      ReadDigits(text, pos, 4, y) && Expect(text, pos, "-") && ReadDigits(text, pos, 2, mo) &&
      Expect(text, pos, "-") && ReadDigits(text, pos, 2, d) && Expect(text, pos, "Tt") &&
      ReadDigits(text, pos, 2, h) && Expect(text, pos, ":") && ReadDigits(text, pos, 2, mi) &&
      Expect(text, pos, ":") && ReadDigits(text, pos, 2, s) && ReadFraction(text, pos, fraction) &&
      ReadOffset(text, pos, offset) && pos == text.size();
  if (!read) return invalid;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30 or month 13. Second 60 is let through for leap seconds
  // and rolls over in the sum below, so 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return invalid;
  // The offset is east of UTC, so it is subtracted: 16:30 at +08:00 is 08:30 UTC.
  return SysTime(sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction - offset);
}

std::string FormatRfc3339(SysTime t) {
  // floor rounds towards the past even before 1970, which keeps the time of day non-negative: 1 ms
  // before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(t);
  const auto day_start = floor<days>(ms);
  const year_month_day date(day_start);
  const hh_mm_ss<milliseconds> time(ms - day_start);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

}  // namespace tarven::queue_cli
