/*
 * Turns text into typed values strictly: unread characters at the end of a number or an unknown
 * word make the whole text fail, and the error quotes the offending part. The two list decoders
 * share ForEachEntry, which splits and trims, then stops at the first entry its callback refuses.
 * They collect into a local container that is returned only when no entry failed. Type limits go
 * through DecodeInteger and so accept "0x10"; ports are read as decimal only.
 */
#include "config/decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>

namespace tarven::config {
namespace {

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

struct Digits {
  std::string_view text;
  int base = 10;
};

// The text must have lost its sign already. "0x1F" gives "1F" in base 16 and "010" gives "10" in
// base 8, that is 8. A lone "0" stays decimal, since stripping it would leave no digits; a bare
// "0x" falls through to octal "x", which DecodeInteger rejects.
Digits SplitBase(std::string_view unsigned_text) {
  if (unsigned_text.size() > 2 && unsigned_text[0] == '0' &&
      (unsigned_text[1] == 'x' || unsigned_text[1] == 'X')) {
    return {unsigned_text.substr(2), 16};
  }
  if (unsigned_text.size() > 1 && unsigned_text[0] == '0') return {unsigned_text.substr(1), 8};
  return {unsigned_text, 10};
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  // Without this return a blank text would reach substr with npos as its start, which throws.
  if (first == std::string_view::npos) return std::string_view();
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls each(entry) for every comma-separated entry of a non-blank text, trimmed.
template <class Each>
Status ForEachEntry(std::string_view text, Each&& each) {
  if (Trim(text).empty()) return Ok();
  // The bound is inclusive so that "a=1," yields a second, empty entry, which both callbacks
  // refuse, instead of ignoring the trailing comma.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (Status s = each(Trim(text.substr(start, comma - start))); !s.ok()) return s;
    start = comma + 1;
  }
  return Ok();
}

}  // namespace

Result<int64_t> DecodeInteger(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const Digits digits = SplitBase(rest);
  // from_chars takes no sign or prefix of its own, so a second sign or prefix is rejected here.
  uint64_t magnitude = 0;
  const char* end = digits.text.data() + digits.text.size();
  const auto [stop, ec] = std::from_chars(digits.text.data(), end, magnitude, digits.base);
  // Syntax is judged before range: from_chars moves past all matching digits even on overflow, so
  // a huge number followed by "x" is reported as invalid, not as out of range.
  if (digits.text.empty() || stop != end || ec == std::errc::invalid_argument) {
    return Error("invalid integer " + Quoted(text));
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Error("integer out of range " + Quoted(text));
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // The magnitude 2^63 has no positive int64_t counterpart, so it can't be negated like the
  // others.
  if (magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

Result<bool> DecodeBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return Error("invalid boolean " + Quoted(text));
}

Result<std::map<std::string, int64_t>> DecodeTypeLimits(std::string_view text) {
  std::map<std::string, int64_t> limits;
  Status decoded = ForEachEntry(text, [&limits](std::string_view entry) -> Status {
    // Splitting at the last "=" lets a type contain one: "a=b=2" limits "a=b" to 2.
    const size_t eq = entry.rfind('=');
    const std::string_view type = Trim(entry.substr(0, eq == std::string_view::npos ? 0 : eq));
    if (eq == std::string_view::npos || type.empty()) {
      return Error("invalid type limit " + Quoted(entry) + ", expected type=limit");
    }
    Result<int64_t> limit = DecodeInteger(Trim(entry.substr(eq + 1)));
    if (!limit.ok()) return limit.error();
    if (*limit < 1) return Error("type limit must be at least 1 " + Quoted(entry));
    // emplace keeps the first entry and reports false for a repeated type.
    if (!limits.emplace(std::string(type), *limit).second) {
      return Error("type limit given twice " + Quoted(type));
    }
    return Ok();
  });
  if (!decoded.ok()) return decoded.error();
  return limits;
}

Result<std::vector<std::string>> DecodeAddressList(std::string_view text) {
  std::vector<std::string> addresses;
  Status decoded = ForEachEntry(text, [&addresses](std::string_view entry) -> Status {
    // The last colon separates the port, so "[::1]:7000" keeps its host whole.
    const size_t colon = entry.rfind(':');
    int port = 0;
    const std::string_view digits =
        colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    // from_chars accepts a minus sign, so "h:-1" parses and only the port < 1 test refuses it;
    // "h:" fails here with no digits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (colon == std::string_view::npos || colon == 0 || ec != std::errc() ||
        end != digits.data() + digits.size() || port < 1 || port > 65535) {
      return Error("invalid address " + Quoted(entry) + ", expected host:port");
    }
    addresses.emplace_back(entry);
    return Ok();
  });
  if (!decoded.ok()) return decoded.error();
  return addresses;
}

}  // namespace tarven::config
