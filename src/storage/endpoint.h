// Where the requests for one bucket go: the scheme and authority of the configured endpoint and
// the place of the bucket, in the path (path style) or in the host name (virtual-host style).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::storage {

class Endpoint {
 public:
  // `configured` is "host[:port]" or "scheme://host[:port]" (an optional trailing "/"); without
  // a scheme, https is used when `use_ssl` is true and http otherwise. Only http and https are
  // accepted. A port equal to the scheme's default is dropped, so that the Host header we sign
  // is the one any HTTP client sends for the URL.
  static Result<Endpoint> Parse(std::string_view configured, bool use_ssl, std::string bucket,
                                bool path_style);

  // The Host header value.
  const std::string& host() const { return host_; }
  // The encoded request path of an object: "/bucket/key" or "/key".
  std::string ObjectPath(std::string_view key) const;
  // The full URL of an encoded path with an encoded query (may be empty).
  std::string Url(std::string_view path, std::string_view query) const;

 private:
  Endpoint(std::string scheme, std::string host, std::string bucket, bool path_style)
      : scheme_(std::move(scheme)),
        host_(std::move(host)),
        bucket_(std::move(bucket)),
        path_style_(path_style) {}

  std::string scheme_;
  std::string host_;
  std::string bucket_;
  bool path_style_;
};

}  // namespace tarven::storage
