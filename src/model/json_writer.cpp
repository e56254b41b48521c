#include "model/json_writer.h"

#include "common/utf8.h"

namespace tarven::model {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

void AppendAscii(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
    case '\\':
      out += '\\';
      out += c;
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += kReplacement;
      return;
    default:
      break;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += c;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      AppendAscii(out, text[i]);
      ++i;
      continue;
    }
    const Utf8Char c = DecodeUtf8(text.substr(i));
    if (!c.valid) {
      out += kReplacement;
    } else if (c.code == 0x2028 || c.code == 0x2029) {
      out += c.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  out += '"';
}

}  // namespace tarven::model
