// AWS Signature Version 4 for the S3 service, with static credentials: signed headers for
// requests we send, signed query strings for presigned URLs that others use.
//
// A Signer is immutable and safe to share between threads. The time is an argument so that the
// published examples can be checked byte for byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/http_message.h"

namespace tarven::storage {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The region signed for when none is configured.
inline constexpr std::string_view kDefaultRegion = "us-east-1";

struct RequestToSign {
  std::string method;
  std::string path;  // as sent on the wire: UriEncodePath of the raw path
  std::vector<QueryParam> query;
  std::vector<HttpHeader> headers;  // every header listed here is signed; "host" is required
  std::string payload_hash;         // hex SHA-256 of the body, or kUnsignedPayload
};

class Signer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Signer(Credentials credentials, std::string region);

  const std::string& region() const { return region_; }

  // Adds the x-amz-date and x-amz-content-sha256 headers (from `payload_hash`), then the
  // authorization header that signs all of the request's headers.
  Status SignHeaders(RequestToSign& request, TimePoint now) const;

  // Adds the X-Amz-* query parameters of a presigned URL valid for `expires` and returns the
  // URL's query string: the canonical query with the signature appended last. The request's
  // headers are signed (so the user of the URL must send the same ones); the payload is not.
  Result<std::string> Presign(RequestToSign& request, std::chrono::seconds expires,
                              TimePoint now) const;

 private:
  Result<std::string> Signature(const RequestToSign& request, std::string_view amz_date,
                                std::string_view signed_headers) const;
  std::string Scope(std::string_view amz_date) const;

  Credentials credentials_;
  std::string region_;
};

// The query string in canonical form: names and values encoded, sorted, joined by "&". The same
// string is used on the wire.
std::string CanonicalQueryString(const std::vector<QueryParam>& query);

}  // namespace tarven::storage
