/*
 * Converts between clock times and the local-time texts used in log lines, error reports and
 * backup names. The formatters split a time into whole seconds and a remainder, have localtime_r
 * break the seconds down, and share one date-time layout with different separators. Log lines go
 * through a per-thread cache, because consecutive entries often fall in the same second.
 * ParseBackupTime reverses BackupTimeText, down to the millisecond.
 */
#include "logger/log_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarven::logger {
namespace {

struct SplitTime {
  std::time_t seconds;
  int64_t nanoseconds;  // within the second, never negative
};

// Floor, not truncation, keeps the remainder non-negative before the epoch: -0.25 s becomes second
// -1 plus 750,000,000 ns.
SplitTime Split(Clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds);
  return {static_cast<std::time_t>(seconds.time_since_epoch().count()), rest.count()};
}

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Writes "YYYY-MM-DD<date_time_separator>HH<sep>MM<sep>SS" and returns its length.
int FormatDateTime(char* out, size_t size, const std::tm& local, char date_time_separator,
                   char time_separator) {
  return std::snprintf(out, size, "%04d-%02d-%02d%c%02d%c%02d%c%02d", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, date_time_separator, local.tm_hour,
                       time_separator, local.tm_min, time_separator, local.tm_sec);
}

// The sign is written separately and the digits come from the absolute value: 28800 gives 480
// minutes and "+0800", -12600 gives 210 and "-0330". Seconds of an offset are dropped.
void AppendOffset(std::string& out, long offset_seconds) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  out += offset_seconds < 0 ? '-' : '+';
  const long minutes = std::labs(offset_seconds) / 60;
  char text[8];
  // The % 100 holds the hours to two digits, so the text fits the buffer.
  int length = std::snprintf(text, sizeof text, "%02ld%02ld", minutes / 60 % 100, minutes % 60);
  out.append(text, static_cast<size_t>(length));
}

// Expects 0 to 999, as each digit is computed directly: 7 gives ".007". A larger value would
// produce a character that is not a digit.
void AppendMillisecond(std::string& out, int millisecond) {
  out += '.';
  out += static_cast<char>('0' + millisecond / 100);
  out += static_cast<char>('0' + millisecond / 10 % 10);
  out += static_cast<char>('0' + millisecond % 10);
}

// Parses exactly `width` decimal digits at `text[pos]`.
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  // There is no bounds check: the caller must make sure that pos + width lies within the text.
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// 2000 is a leap year by the last rule, 1900 is not.
bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

void AppendIsoTime(std::string& out, const std::tm& local, int millisecond) {
  char text[48];
  int length = FormatDateTime(text, sizeof text, local, 'T', ':');
  out.append(text, static_cast<size_t>(length));
  AppendMillisecond(out, millisecond);
  AppendOffset(out, local.tm_gmtoff);
}

void AppendLogTime(std::string& out, Clock::time_point t) {
  // Everything up to the milliseconds, and the offset, change once a second at most.
  struct Cache {
    std::time_t second = 0;
    // A separate flag is needed because second 0 is a real time, the epoch itself.
    bool valid = false;
    std::string date_time;
    std::string offset;
  };
  // One cache per thread needs no lock.
  thread_local Cache cache;
  const SplitTime split = Split(t);
  // Compared for inequality, so a clock that steps back also refreshes the texts.
  if (!cache.valid || cache.second != split.seconds) {
    const std::tm local = LocalTime(split.seconds);
    char text[48];
    const int length = FormatDateTime(text, sizeof text, local, 'T', ':');
    cache.date_time.assign(text, static_cast<size_t>(length));
    cache.offset.clear();
    AppendOffset(cache.offset, local.tm_gmtoff);
    cache.second = split.seconds;
    cache.valid = true;
  }
  out += cache.date_time;
  // Integer division cuts rather than rounds: 123,999,999 ns gives 123, so the result cannot reach
  // 1000 and spill into the next second.
  AppendMillisecond(out, static_cast<int>(split.nanoseconds / 1'000'000));
  out += cache.offset;
}

std::string DefaultTimeText(Clock::time_point t) {
  const SplitTime split = Split(t);
  const std::tm local = LocalTime(split.seconds);
  char text[96];
  int length = FormatDateTime(text, sizeof text, local, ' ', ':');
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  // Continues at the terminator of the first part, with the remaining space as the limit. Unlike
  // AppendOffset, a zero offset appears here as "+0000".
  std::snprintf(text + length, sizeof text - static_cast<size_t>(length), ".%09lld %c%02ld%02ld %s",
                static_cast<long long>(split.nanoseconds), local.tm_gmtoff < 0 ? '-' : '+',
                minutes / 60 % 100, minutes % 60, local.tm_zone != nullptr ? local.tm_zone : "");
  return text;
}

std::string BackupTimeText(Clock::time_point t) {
  const SplitTime split = Split(t);
  const std::tm local = LocalTime(split.seconds);
  char text[48];
  // Dashes replace the colons of the time; ParseBackupTime expects exactly this layout.
  int length = FormatDateTime(text, sizeof text, local, 'T', '-');
  std::string out(text, static_cast<size_t>(length));
  AppendMillisecond(out, static_cast<int>(split.nanoseconds / 1'000'000));
  return out;
}

std::optional<Clock::time_point> ParseBackupTime(std::string_view text) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  if (text.size() != kShape.size()) return std::nullopt;
  // A '0' in the shape stands for any character at this stage; Digits checks those places
  // afterwards. The size check above keeps every index below in range.
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  auto hour = Digits(text, 11, 2);
  auto minute = Digits(text, 14, 2);
  auto second = Digits(text, 17, 2);
  auto millisecond = Digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millisecond) return std::nullopt;
  // The month is tested before DaysInMonth uses it, and short-circuiting makes that order matter.
  // 2026-02-29 fails here, whereas mktime would silently turn it into 1 March.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  // The text carries no offset, so -1 leaves it to mktime to work out whether daylight saving
  // applies at that local time.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  return Clock::from_time_t(seconds) + std::chrono::milliseconds(*millisecond);
}

}  // namespace tarven::logger
