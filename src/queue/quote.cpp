/*
 * Renders text as a double-quoted string in which control characters, unprintable code points and
 * invalid bytes show as escapes. Quote walks the input from the front: DecodeRune reads one code
 * point, AppendEscaped writes it raw or escaped after asking IsPrint, and a byte that cannot be
 * decoded goes straight to AppendHex. The helpers keep no state and append to the one string that
 * Quote owns.
 */
#include "queue/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace tarven::queue {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Code points above U+00FF that are not printable: separators other than the ASCII space (Zs, Zl,
// Zp), format characters (Cf) and private use (Co), in ascending order. Noncharacters are tested
// apart, since they recur in every plane.
constexpr std::array kNotPrintable = {
    Range{0x0600, 0x0605},     Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},     Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},     Range{0x180E, 0x180E},   Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},     Range{0x205F, 0x2064},   Range{0x2066, 0x206F},
    Range{0x3000, 0x3000},     Range{0xE000, 0xF8FF},   Range{0xFEFF, 0xFEFF},
    Range{0xFFF9, 0xFFFB},     Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},
    Range{0x13430, 0x1343F},   Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},
    Range{0xE0001, 0xE0001},   Range{0xE0020, 0xE007F}, Range{0xF0000, 0xFFFFD},
    Range{0x100000, 0x10FFFD},
};

// Above 0xFF the binary search finds the first range that starts after r, so only the range before
// it can hold r. For 0x200B that is 0x2000 to 0x200F, and the answer is false. This relies on the
// table staying sorted and free of overlaps.
bool IsPrint(char32_t r) {
  if (r <= 0xFF) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match, as does the
  // last pair of every other plane.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it == kNotPrintable.begin() || r > std::prev(it)->last;
}

// The code point at the start of `s` and its length in bytes, or nothing when `s` does not start
// with a well-formed UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF are not
// well formed).
std::optional<std::pair<char32_t, size_t>> DecodeRune(std::string_view s) {
  // The first byte is read unchecked, so `s` must not be empty.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  size_t len = 0;
  char32_t r = 0;
  // These bounds apply to the second byte only; the lead bytes E0, ED, F0 and F4 narrow them to
  // shut out overlong forms, surrogates and values above U+10FFFF.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 < 0x80) return std::pair{char32_t{b0}, size_t{1}};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) return std::nullopt;
    // Each continuation byte adds six bits: for C3 A9, r starts as 0x03 and becomes 0xC0 | 0x29 =
    // 0xE9.
    r = (r << 6) | (byte(i) & 0x3F);
  }
  return std::pair{r, len};
}

void AppendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

void AppendEscaped(std::string& out, char32_t r, std::string_view raw) {
  switch (r) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (IsPrint(r)) {
    out.append(raw);
  } else if (r < 0x20 || r == 0x7F) {
    AppendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    AppendHex(out, "\\u", r, 4);
  } else {
    AppendHex(out, "\\U", r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto rune = DecodeRune(text);
    if (!rune) {
      AppendHex(out, "\\x", static_cast<uint8_t>(text.front()), 2);
      // Dropping a single byte lets decoding resume at the next one, so the bytes C3 41 come out
      // as \xc3 followed by A.
      text.remove_prefix(1);
      continue;
    }
    auto [r, len] = *rune;
    AppendEscaped(out, r, text.substr(0, len));
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace tarven::queue
