#include "common/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tarven {
namespace {

using std::chrono::nanoseconds;

// Magnitudes are accumulated unsigned so that the most negative duration stays representable.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\u00b5s", kMicrosecond},  // micro sign
    {"\u03bcs", kMicrosecond},  // Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<uint64_t> UnitSize(std::string_view unit) {
  for (const auto& [name, size] : kUnits) {
    if (name == unit) return size;
  }
  return std::nullopt;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view original) {
  return Error("invalid duration " + Quoted(original));
}

// Consumes leading digits of `s` as an integer; nullopt when it exceeds kMagnitudeLimit.
std::optional<uint64_t> ConsumeInteger(std::string_view& s) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kMagnitudeLimit / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMagnitudeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return value;
}

struct Fraction {
  uint64_t digits = 0;
  double scale = 1;  // 10 to the number of digits kept
};

// Consumes the digits after a decimal point. Digits beyond what fits are dropped: they are far
// below a nanosecond for every unit.
Fraction ConsumeFraction(std::string_view& s) {
  Fraction f;
  bool saturated = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (saturated) continue;
    if (f.digits > (kMagnitudeLimit - 1) / 10) {
      saturated = true;
      continue;
    }
    const uint64_t next = f.digits * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMagnitudeLimit) {
      saturated = true;
      continue;
    }
    f.digits = next;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// Parses one "<number><unit>" element at the front of `s` and returns its magnitude.
Result<uint64_t> ConsumeElement(std::string_view& s, std::string_view original) {
  if (s.front() != '.' && !IsDigit(s.front())) return InvalidDuration(original);

  const size_t before_integer = s.size();
  const std::optional<uint64_t> integer = ConsumeInteger(s);
  if (!integer) return InvalidDuration(original);
  const bool has_integer = s.size() != before_integer;

  Fraction fraction;
  bool has_fraction = false;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    const size_t before_fraction = s.size();
    fraction = ConsumeFraction(s);
    has_fraction = s.size() != before_fraction;
  }
  if (!has_integer && !has_fraction) return InvalidDuration(original);

  size_t unit_length = 0;
  while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) {
    ++unit_length;
  }
  if (unit_length == 0) return Error("missing unit in duration " + Quoted(original));
  const std::string_view unit = s.substr(0, unit_length);
  s.remove_prefix(unit_length);
  const std::optional<uint64_t> unit_size = UnitSize(unit);
  if (!unit_size) {
    return Error("unknown unit " + Quoted(unit) + " in duration " + Quoted(original));
  }

  if (*integer > kMagnitudeLimit / *unit_size) return InvalidDuration(original);
  uint64_t value = *integer * *unit_size;
  if (fraction.digits > 0) {
    value += static_cast<uint64_t>(static_cast<double>(fraction.digits) *
                                   (static_cast<double>(*unit_size) / fraction.scale));
    if (value > kMagnitudeLimit) return InvalidDuration(original);
  }
  return value;
}

// Writes `v` into buf ending before `w` and returns the new start.
size_t PutInteger(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the lowest `precision` decimal digits of *v as a fraction without trailing zeros
// (nothing at all when they are zero), removes them from *v and returns the new start.
size_t PutFraction(char* buf, size_t w, uint64_t* v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Below one second: a single unit, ns, µs or ms, with a fraction.
size_t PutSubsecond(char* buf, size_t w, uint64_t u) {
  buf[--w] = 's';
  int precision = 0;
  if (u < kMicrosecond) {
    buf[--w] = 'n';
  } else if (u < kMillisecond) {
    precision = 3;
    buf[--w] = '\xb5';  // U+00B5 in UTF-8
    buf[--w] = '\xc2';
  } else {
    precision = 6;
    buf[--w] = 'm';
  }
  w = PutFraction(buf, w, &u, precision);
  return PutInteger(buf, w, u);
}

// One second and above: hours, minutes, seconds with a fraction; leading zero units left out.
size_t PutHoursMinutesSeconds(char* buf, size_t w, uint64_t u) {
  buf[--w] = 's';
  w = PutFraction(buf, w, &u, 9);
  w = PutInteger(buf, w, u % 60);
  u /= 60;
  if (u == 0) return w;
  buf[--w] = 'm';
  w = PutInteger(buf, w, u % 60);
  u /= 60;
  if (u == 0) return w;
  buf[--w] = 'h';
  return PutInteger(buf, w, u);
}

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds{0};
  if (s.empty()) return InvalidDuration(original);

  uint64_t total = 0;
  while (!s.empty()) {
    Result<uint64_t> element = ConsumeElement(s, original);
    if (!element.ok()) return element.error();
    total += *element;
    if (total > kMagnitudeLimit) return InvalidDuration(original);
  }
  if (negative) {
    if (total == kMagnitudeLimit) return nanoseconds{std::numeric_limits<int64_t>::min()};
    return nanoseconds{-static_cast<int64_t>(total)};
  }
  if (total > kMagnitudeLimit - 1) return InvalidDuration(original);
  return nanoseconds{static_cast<int64_t>(total)};
}

std::string FormatDuration(nanoseconds duration) {
  const int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic also covers the most negative value.
  const uint64_t u = negative ? ~static_cast<uint64_t>(count) + 1 : static_cast<uint64_t>(count);

  std::array<char, 32> buf{};
  size_t w = buf.size();
  w = u < kSecond ? PutSubsecond(buf.data(), w, u) : PutHoursMinutesSeconds(buf.data(), w, u);
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace tarven
