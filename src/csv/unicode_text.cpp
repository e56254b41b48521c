#include "csv/unicode_text.h"

#include <array>
#include <cstdint>

#include "common/utf8.h"

namespace tarven::csv {
namespace {

void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Upper-case letters [first, last] map to code + delta. In an alternating range only the
// characters of the same parity as `first` are upper case (capital and small letters take
// turns).
struct CaseRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  bool alternating;
};

// clang-format off
constexpr std::array<CaseRange, 31> kLowerCaseRanges{{
    // ASCII and Latin-1
    {0x0041, 0x005A, 32, false},
    {0x00C0, 0x00D6, 32, false},
    {0x00D8, 0x00DE, 32, false},
    // Latin Extended-A; capital I with dot above becomes a plain i, capital Y with diaeresis
    // becomes U+00FF
    {0x0100, 0x012F, 1, true},
    {0x0130, 0x0130, -199, false},
    {0x0132, 0x0137, 1, true},
    {0x0139, 0x0148, 1, true},
    {0x014A, 0x0177, 1, true},
    {0x0178, 0x0178, -121, false},
    {0x0179, 0x017E, 1, true},
    // Greek
    {0x0386, 0x0386, 38, false},
    {0x0388, 0x038A, 37, false},
    {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},
    {0x0391, 0x03A1, 32, false},
    {0x03A3, 0x03AB, 32, false},
    {0x03D8, 0x03EF, 1, true},
    // Cyrillic
    {0x0400, 0x040F, 80, false},
    {0x0410, 0x042F, 32, false},
    {0x0460, 0x0481, 1, true},
    {0x048A, 0x04BF, 1, true},
    {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CE, 1, true},
    {0x04D0, 0x052F, 1, true},
    // Armenian
    {0x0531, 0x0556, 48, false},
    // Latin Extended Additional; capital sharp s becomes U+00DF
    {0x1E00, 0x1E95, 1, true},
    {0x1E9E, 0x1E9E, -7615, false},
    {0x1EA0, 0x1EFF, 1, true},
    // KELVIN SIGN becomes k, ANGSTROM SIGN U+00E5
    {0x212A, 0x212A, -8383, false},
    {0x212B, 0x212B, -8262, false},
    // full-width A..Z
    {0xFF21, 0xFF3A, 32, false},
}};
// clang-format on

char32_t ToLower(char32_t code) {
  for (const CaseRange& range : kLowerCaseRanges) {
    if (code < range.first) break;
    if (code > range.last) continue;
    if (range.alternating && (code - range.first) % 2 != 0) return code;
    return static_cast<char32_t>(static_cast<int32_t>(code) + range.delta);
  }
  return code;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeadingSpace(text);
  size_t end = text.size();
  while (end > 0) {
    // The last character starts at the nearest byte that is no continuation byte; a lead byte is
    // never part of an earlier sequence, so this is where reading forwards would find it too.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Char decoded = DecodeUtf8(text.substr(start, end - start));
    if (!decoded.valid || decoded.length != end - start || !IsUnicodeSpace(decoded.code)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view TrimLeadingSpace(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char decoded = DecodeUtf8(text.substr(pos));
    if (!decoded.valid || !IsUnicodeSpace(decoded.code)) break;
    pos += decoded.length;
  }
  return text.substr(pos);
}

std::string ToLowerUnicode(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char decoded = DecodeUtf8(text.substr(pos));
    if (decoded.valid) {
      AppendUtf8(lower, ToLower(decoded.code));
    } else {
      lower.push_back(text[pos]);
    }
    pos += decoded.length;
  }
  return lower;
}

}  // namespace tarven::csv
