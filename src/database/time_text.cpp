/*
 * Converts between time points and PostgreSQL's text for timestamps with time zone.
 * FormatTimestamp splits a time into a UTC date and a time of day. ParseTimestamp moves one
 * position through the text with ReadDigits and Expect, which advance it only on success, so its
 * && chain stops at the first mismatch; the zone offset is taken off at the end.
 */
#include "database/time_text.h"

#include <charconv>
#include <cstdio>

namespace tarven::database {
namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

// Reads exactly `width` digits at `pos`.
bool ReadDigits(std::string_view text, size_t& pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + width, out);
  // from_chars accepts fewer characters than asked for, so the end check is needed to reject "5:"
  // where two digits are due.
  if (ec != std::errc() || end != text.data() + pos + width) return false;
  pos += width;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTimestamp(system_clock::time_point t) {
  // floor rounds towards the past, where a plain cast would round towards 1970. One microsecond
  // before the epoch thus gives 1969-12-31 23:59:59.999999 and not a negative time of day.
  const auto us = std::chrono::floor<microseconds>(t);
  const auto day = std::chrono::floor<days>(us);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(us - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

Result<system_clock::time_point> ParseTimestamp(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = ReadDigits(text, pos, 4, year) && Expect(text, pos, '-') &&
            ReadDigits(text, pos, 2, month) && Expect(text, pos, '-') &&
            ReadDigits(text, pos, 2, day) && Expect(text, pos, ' ') &&
            ReadDigits(text, pos, 2, hour) && Expect(text, pos, ':') &&
            ReadDigits(text, pos, 2, minute) && Expect(text, pos, ':') &&
            ReadDigits(text, pos, 2, second);
  int64_t micros = 0;
  if (ok && pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      // Digits after the sixth are passed over without rounding.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
    }
    // Scales a short fraction to microseconds: ".5" has one digit, so 5 is multiplied by ten five
    // times and becomes 500000.
    for (int i = digits; i < 6; ++i)
      micros *= 10;
    ok = digits > 0;
  }
  int offset_seconds = 0;
  // The offset is required; text that ends after the seconds or the fraction is refused.
  if (ok && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0, os = 0;
    ok = ReadDigits(text, pos, 2, oh);
    // Minutes and seconds of the offset are optional, so "+08", "+05:30" and "+08:05:43" all
    // parse.
    if (ok && pos < text.size()) ok = Expect(text, pos, ':') && ReadDigits(text, pos, 2, om);
    if (ok && pos < text.size()) ok = Expect(text, pos, ':') && ReadDigits(text, pos, 2, os);
    // The sign covers all parts: "-03:30" is -(10800 + 1800) = -12600 seconds.
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  } else {
    ok = false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ymd.ok() refuses dates that do not exist, such as 30 February, and the position check refuses
  // trailing text.
  if (!ok || pos != text.size() || !ymd.ok()) {
    return Error("invalid timestamp \"" + std::string(text) + "\"");
  }
  const auto local = sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + microseconds(micros);
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 10:03:04 at +08 is
  // 02:03:04 UTC.
  return system_clock::time_point(local - std::chrono::seconds(offset_seconds));
}

}  // namespace tarven::database
