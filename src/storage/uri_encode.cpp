/*
 * Escapes text byte by byte for use in request URLs. Both public functions run the same loop and
 * differ only in whether "/" passes through.
 */
#include "storage/uri_encode.h"

namespace tarven::storage {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The loop variable is unsigned on purpose: held in a signed char, 0xC3 would be negative and c
  // >> 4 would index before kHex.
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view text) {
  return Encode(text, false);
}

std::string UriEncodePath(std::string_view text) {
  return Encode(text, true);
}

}  // namespace tarven::storage
