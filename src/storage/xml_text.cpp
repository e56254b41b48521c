/*
 * Finds an element's text by plain string search, without parsing the document, and converts
 * between characters and entities in both directions. XmlElementText passes what stands between
 * "&" and ";" to DecodeEntity, which appends to the same output and reports whether it did.
 * Unknown entities are copied as they stand rather than reported.
 */
#include "storage/xml_text.h"

#include <charconv>
#include <cstdint>

namespace tarven::storage {
namespace {

// Picks the sequence length by range, then puts six bits in each continuation byte: 0xE9 is below
// 0x800 and gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the entity in `name` (between "&" and ";"); false when it is not one we know.
bool DecodeEntity(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, c] : kNamed) {
    if (name == entity) {
      out.push_back(c);
      return true;
    }
  }
  // The size check comes first so that name[1] below exists.
  if (name.size() < 2 || name[0] != '#') return false;
  bool hex = name[1] == 'x' || name[1] == 'X';
  std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  // The whole run of digits must be consumed: "#12z" stops at "z" and is rejected, as are "#x"
  // without digits and a number too large for cp. Nothing has been appended yet, so the caller can
  // still copy the raw text.
  if (ec != std::errc() || end != digits.data() + digits.size() || cp > 0x10FFFF) return false;
  AppendUtf8(out, cp);
  return true;
}

}  // namespace

std::string XmlElementText(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  // The match is on the literal "<tag>", so an opening tag that carries attributes is passed over.
  size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return "";
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return "";
  std::string_view raw = xml.substr(begin, end - begin);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string_view::npos;
    if (semi != std::string_view::npos && DecodeEntity(raw.substr(i + 1, semi - i - 1), out)) {
      // Continues after the ";", so decoded output is not decoded again: "&amp;lt;" yields "&lt;",
      // not "<".
      i = semi;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarven::storage
