/*
 * Computes Signature Version 4 signatures from a request, a time and static credentials. The
 * request is reduced to a canonical text, its hash goes into a string to sign, and a key derived
 * from the secret signs that string. SignHeaders puts the result in a header, Presign in the query
 * string; both first add their own fields to the caller's request, because the signature must
 * cover them.
 */
#include "storage/signer.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "storage/crypto.h"
#include "storage/uri_encode.h"

namespace tarven::storage {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

std::string AmzDate(Signer::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Eight digits, T, six digits and Z make 16 characters, plus the terminating zero.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks collapsed to one.
std::string TrimValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so trailing ones
      // vanish; while out is empty it is not even noted. "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;    // "name:value\n" per header
  std::string signed_;  // "name;name"
};

CanonicalHeaders Canonicalize(const std::vector<HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(headers.size());
  for (const auto& h : headers)
    sorted.emplace_back(Lower(h.name), TrimValue(h.value));
  // Names are lowercased before this sort, since uppercase letters would otherwise come ahead of
  // lowercase ones. Headers X-Amz-Date and Host give "host;x-amz-date".
  std::sort(sorted.begin(), sorted.end());
  CanonicalHeaders out;
  for (const auto& [name, value] : sorted) {
    out.block += name + ":" + value + "\n";
    if (!out.signed_.empty()) out.signed_ += ";";
    out.signed_ += name;
  }
  return out;
}

}  // namespace

std::string CanonicalQueryString(const std::vector<QueryParam>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& q : query)
    encoded.emplace_back(UriEncode(q.name), UriEncode(q.value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += "&";
    // An empty value keeps its "=", as the canonical form requires: a parameter "uploads" without
    // a value becomes "uploads=".
    out += name + "=" + value;
  }
  return out;
}

Signer::Signer(Credentials credentials, std::string region)
    : credentials_(std::move(credentials)),
      region_(region.empty() ? std::string(kDefaultRegion) : std::move(region)) {}

std::string Signer::Scope(std::string_view amz_date) const {
  return std::string(amz_date.substr(0, 8)) + "/" + region_ + "/" + std::string(kService) +
         "/aws4_request";
}

Result<std::string> Signer::Signature(const RequestToSign& request, std::string_view amz_date,
                                      std::string_view signed_headers) const {
  CanonicalHeaders headers = Canonicalize(request.headers);
  // headers.block already ends in a newline, so the one added after it makes the empty line that
  // the format wants before the signed names.
  std::string canonical = request.method + "\n" + request.path + "\n" +
                          CanonicalQueryString(request.query) + "\n" + headers.block + "\n" +
                          std::string(signed_headers) + "\n" + request.payload_hash;
  auto canonical_hash = Sha256Hex(canonical);
  if (!canonical_hash) return canonical_hash.error();
  std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" +
                        Scope(amz_date) + "\n" + *canonical_hash;

  // Each HMAC result is the key for the next one: day, region, service, then the fixed ending.
  // Order and values must match Scope, or the service derives another key and rejects the
  // signature.
  Result<std::string> key = "AWS4" + credentials_.secret_access_key;
  for (std::string_view part : {amz_date.substr(0, 8), std::string_view(region_), kService,
                                std::string_view("aws4_request")}) {
    key = HmacSha256(*key, part);
    if (!key) return key;
  }
  auto signature = HmacSha256(*key, to_sign);
  if (!signature) return signature;
  return HexEncode(*signature);
}

Status Signer::SignHeaders(RequestToSign& request, TimePoint now) const {
  std::string amz_date = AmzDate(now);
  request.headers.push_back({"x-amz-date", amz_date});
  request.headers.push_back({"x-amz-content-sha256", request.payload_hash});
  // Taken once the two x-amz headers are in, but before authorization is added, which cannot cover
  // itself. Pass each request through here only once: a second call would append the headers again
  // and sign the old authorization.
  std::string signed_headers = Canonicalize(request.headers).signed_;
  auto signature = Signature(request, amz_date, signed_headers);
  if (!signature) return signature.error();
  request.headers.push_back(
      {"authorization", std::string(kAlgorithm) + " Credential=" + credentials_.access_key_id +
                            "/" + Scope(amz_date) + ", SignedHeaders=" + signed_headers +
                            ", Signature=" + *signature});
  return Ok();
}

Result<std::string> Signer::Presign(RequestToSign& request, std::chrono::seconds expires,
                                    TimePoint now) const {
  std::string amz_date = AmzDate(now);
  std::string signed_headers = Canonicalize(request.headers).signed_;
  request.payload_hash = std::string(kUnsignedPayload);
  request.query.push_back({"X-Amz-Algorithm", std::string(kAlgorithm)});
  request.query.push_back({"X-Amz-Credential", credentials_.access_key_id + "/" + Scope(amz_date)});
  request.query.push_back({"X-Amz-Date", amz_date});
  request.query.push_back({"X-Amz-Expires", std::to_string(expires.count())});
  request.query.push_back({"X-Amz-SignedHeaders", signed_headers});
  // The parameters above are already in the query, so none of them, the expiry included, can be
  // changed without breaking the signature. The signature itself is appended afterwards, outside
  // the signed text.
  auto signature = Signature(request, amz_date, signed_headers);
  if (!signature) return signature.error();
  return CanonicalQueryString(request.query) + "&X-Amz-Signature=" + *signature;
}

}  // namespace tarven::storage
