// Decoding UTF-8 one character at a time, strictly: the CSV parsers check with it that text can
// be stored, and the JSON writer and the text helpers step through characters with it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarven {

struct Utf8Char {
  char32_t code = 0;  // 0 when not valid
  size_t length = 1;  // bytes taken: the sequence's length, or 1 for a byte that starts none
  bool valid = false;
};

// Decodes the character at the start of `text`, which must not be empty. A malformed sequence
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short) yields
// one invalid byte.
Utf8Char DecodeUtf8(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace tarven
