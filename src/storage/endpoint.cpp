#include "storage/endpoint.h"

#include <algorithm>
#include <charconv>

#include "storage/uri_encode.h"

namespace tarven::storage {
namespace {

Error Invalid(std::string_view configured, std::string_view why) {
  return Error("invalid endpoint \"" + std::string(configured) + "\": " + std::string(why));
}

// Plain ASCII arithmetic keeps the result independent of the locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Leaves out '/', '@', '?', '#' and blanks, so user info or a query in the endpoint is refused.
bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '[' || c == ']' || c == ':';
}

// The position of the ":" before the port, or npos. A bracketed IPv6 address keeps its colons.
size_t PortColon(std::string_view authority) {
  // The last colon of "[::1]" is at 2, before the bracket at 4, so there is no port; in
  // "[::1]:9000" it is at 5 and counts.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return colon;
  size_t bracket = authority.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return std::string_view::npos;
  return colon;
}

}  // namespace

Result<Endpoint> Endpoint::Parse(std::string_view configured, bool use_ssl, std::string bucket,
                                 bool path_style) {
  std::string_view rest = configured;
  std::string scheme = use_ssl ? "https" : "http";
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = Lower(rest.substr(0, sep));
    if (scheme != "http" && scheme != "https") return Invalid(configured, "unsupported scheme");
    rest.remove_prefix(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (std::string_view path = rest.substr(authority.size()); !path.empty() && path != "/") {
    return Invalid(configured, "a path is not supported");
  }
  if (authority.empty()) return Invalid(configured, "no host");
  if (!std::all_of(authority.begin(), authority.end(),
                   [](unsigned char c) { return IsHostChar(c); })) {
    return Invalid(configured, "bad character in host");
  }
  if (size_t colon = PortColon(authority); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" is
    // refused, as are an empty port and one too large for unsigned.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return Invalid(configured, "bad port");
    }
    if (colon == 0) return Invalid(configured, "no host");
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
      authority = authority.substr(0, colon);
    }
  }
  // Built before bucket is moved into the Endpoint below.
  std::string host = path_style ? std::string(authority) : bucket + "." + std::string(authority);
  return Endpoint(std::move(scheme), std::move(host), std::move(bucket), path_style);
}

std::string Endpoint::ObjectPath(std::string_view key) const {
  std::string path = "/";
  if (path_style_) path += UriEncodePath(bucket_) + "/";
  return path + UriEncodePath(key);
}

// Takes both parts already encoded and adds the "?" itself.
std::string Endpoint::Url(std::string_view path, std::string_view query) const {
  std::string url = scheme_ + "://" + host_ + std::string(path);
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

}  // namespace tarven::storage
