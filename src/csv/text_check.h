// Whether a field's text can be stored in PostgreSQL: text columns and jsonb refuse a NUL byte
// and bytes that are not UTF-8, and a refused value fails its whole statement. The parsers check
// every field that goes to the database, so that a row with such a field fails alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarven::csv {

enum class TextProblem : uint8_t { kNone, kNulByte, kInvalidUtf8 };

// The first problem of `text`: a NUL byte wins over invalid UTF-8 wherever each is.
TextProblem CheckStorableText(std::string_view text);

// "包含空字符 (NUL)", "不是有效的 UTF-8"; empty for kNone.
std::string_view TextProblemReason(TextProblem problem);

}  // namespace tarven::csv
