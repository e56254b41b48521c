// Unicode-aware trimming and lower-casing of UTF-8 text: the CSV reader drops the leading white
// space of fields with it, and header cells are trimmed and lower-cased before they are compared
// with known column names.
//
// Bytes that are not part of a well-formed UTF-8 sequence are kept as they are and never count
// as white space or letters.
#pragma once

#include <string>
#include <string_view>

namespace tarven::csv {

// True for the characters with the Unicode White_Space property: tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. The byte-order mark U+FEFF is not white space.
bool IsUnicodeSpace(char32_t c);

// `text` without its leading and trailing white space (IsUnicodeSpace).
std::string_view TrimSpace(std::string_view text);

// `text` without its leading white space (IsUnicodeSpace).
std::string_view TrimLeadingSpace(std::string_view text);

// The simple (one character to one character) lower-case mapping of every letter of `text` in
// these scripts: ASCII, Latin-1, Latin Extended-A, Latin Extended Additional, Greek, Cyrillic,
// Armenian and the full-width Latin letters; also KELVIN SIGN and ANGSTROM SIGN. Letters of
// other scripts, and everything that is not a letter, are copied unchanged. Note that U+0130
// (capital I with dot above) becomes a plain "i".
std::string ToLowerUnicode(std::string_view text);

}  // namespace tarven::csv
