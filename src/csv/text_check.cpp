/*
 * Looks for a NUL first and only then checks the encoding, since NUL is itself well-formed UTF-8
 * and needs a test of its own; reasons depend on the enum alone.
 */
#include "csv/text_check.h"

#include "common/utf8.h"

namespace tarven::csv {

TextProblem CheckStorableText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return TextProblem::kNulByte;
  if (!IsValidUtf8(text)) return TextProblem::kInvalidUtf8;
  return TextProblem::kNone;
}

std::string_view TextProblemReason(TextProblem problem) {
  switch (problem) {
    case TextProblem::kNulByte:
      return "包含空字符 (NUL)";
    case TextProblem::kInvalidUtf8:
      return "不是有效的 UTF-8";
    case TextProblem::kNone:
      break;
  }
  return {};
}

}  // namespace tarven::csv
