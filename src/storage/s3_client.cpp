/*
 * Turns each object operation into a Call and passes it to Send, which repeats Attempt until an
 * answer is final. Attempt signs the request, transmits it and turns a failure answer into an
 * Error, so the public methods see either a good response or an Error. The multipart methods
 * depend on each other's results: the upload id from the first goes into the rest, and the
 * collected ETags go into the completing request. PresignURL stays off this path and only computes
 * a signed address.
 */
#include "storage/s3_client.h"

#include <utility>

#include "storage/crypto.h"
#include "storage/xml_text.h"

namespace tarven::storage {
namespace {

constexpr int kMaxRetries = 3;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxPresignLifetime = std::chrono::seconds(7 * 24 * 3600);

bool IsSuccess(long status) {
  return status >= 200 && status < 300;
}

// Stands in for the error code when the answer has no XML. A 404 to a HEAD request becomes
// "NotFound", and an unlisted status such as 502 becomes "HTTP502".
std::string StatusName(long status) {
  switch (status) {
    case 301:
      return "MovedPermanently";
    case 400:
      return "BadRequest";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 411:
      return "LengthRequired";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "RequestedRangeNotSatisfiable";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    default:
      return "HTTP" + std::to_string(status);
  }
}

// The error an answer carries: its XML error document, or its status alone (HEAD answers have
// no body).
Error ServiceError(const HttpResponse& response) {
  std::string code = XmlElementText(response.body, "Code");
  std::string message = XmlElementText(response.body, "Message");
  if (code.empty()) code = StatusName(response.status);
  std::string text = code + (message.empty() ? "" : ": " + message) +
                     " (status code: " + std::to_string(response.status) + ")";
  // The code counts as well as the status: a 200 answer whose body holds InternalError has to be
  // retried too, and SlowDown asks for a later attempt whatever its status.
  if (response.status >= 500 || code == "InternalError" || code == "SlowDown") {
    return Error(kTransientFailure, text);
  }
  // Must come before the status test, because a NoSuchKey answer is normally a 404 as well and
  // would otherwise be reported as kNotFound.
  if (code == "NoSuchKey") return Error(kNoSuchKey, text);
  if (response.status == 404) return Error(kNotFound, text);
  return Error(text);
}

Status StatusOf(const HttpOutcome& outcome) {
  if (!outcome.result) return outcome.result.error();
  return Ok();
}

}  // namespace

// One request before signing. The key and body are views and the sink is a pointer, so what they
// refer to must live until Send returns; Send is synchronous, so locals of the calling method are
// fine.
struct S3Client::Call {
  std::string method;
  std::string_view key;
  std::vector<QueryParam> query = {};
  std::vector<HttpHeader> headers = {};  // besides host and the signature's own
  std::string_view body = {};
  const ByteSink* sink = nullptr;
  int64_t max_body_size = 0;
  // The service may report a failure in the body of a 200 answer (CompleteMultipartUpload).
  bool error_in_body = false;
};

S3Client::S3Client(Endpoint endpoint, Signer signer, TransportOptions transport)
    : transport_(transport), endpoint_(std::move(endpoint)), signer_(std::move(signer)) {}

// Makes one signed round trip. Signing happens here and not in Send, so a retry carries the
// current time instead of the time of the first attempt.
HttpOutcome S3Client::Attempt(const Context& ctx, const Call& call,
                              const std::string& payload_hash) const {
  // The query and headers are copied, so the signature's headers land in the copy and the next
  // attempt starts again from the untouched Call.
  RequestToSign signing{call.method, endpoint_.ObjectPath(call.key), call.query, call.headers,
                        payload_hash};
  // Has to be added before signing, since the signer requires host and covers just the headers it
  // finds in the list.
  signing.headers.push_back({"host", endpoint_.host()});
  if (Status signed_ = signer_.SignHeaders(signing, std::chrono::system_clock::now()); !signed_) {
    return {signed_.error()};
  }
  // Path and query come from the signed request, because the service recomputes the signature from
  // what it receives and any difference in encoding would make it refuse the request.
  HttpRequest request{call.method,
                      endpoint_.Url(signing.path, CanonicalQueryString(signing.query)),
                      std::move(signing.headers),
                      call.body,
                      call.sink,
                      call.max_body_size};
  HttpOutcome outcome = transport_.Perform(ctx, request);
  if (!outcome.result) return outcome;
  const HttpResponse& response = *outcome.result;
  if (!IsSuccess(response.status)) {
    // ServiceError builds a complete Error before the assignment destroys the response that the
    // reference points to; do not use the reference afterwards. The body_started flag stays as the
    // transport set it.
    outcome.result = ServiceError(response);
  } else if (call.error_in_body && response.body.find("<Error>") != std::string::npos) {
    outcome.result = ServiceError(response);
  }
  return outcome;
}

HttpOutcome S3Client::Send(const Context& ctx, const Call& call) const {
  // Hashed once, outside the loop, because the body is the same for each attempt. An empty body is
  // hashed like any other.
  auto payload_hash = Sha256Hex(call.body);
  if (!payload_hash) return {payload_hash.error()};
  auto backoff = std::chrono::duration_cast<Context::Clock::duration>(kFirstBackoff);
  for (int retry = 0;; ++retry) {
    HttpOutcome outcome = Attempt(ctx, call, *payload_hash);
    // Retry counts from 0, so a request is sent at most four times. Once the sink has received
    // bytes they cannot be taken back, and another attempt would deliver the start of the object
    // twice.
    if (outcome.result || outcome.body_started || retry == kMaxRetries ||
        !outcome.result.error().IsExactly(kTransientFailure)) {
      return outcome;
    }
    // When the context ends during the wait, its error is returned in place of the last transient
    // failure.
    if (auto ended = ctx.SleepFor(backoff)) return {*ended};
    backoff *= 2;
  }
}

GetObjectStatus S3Client::GetObject(const Context& ctx, std::string_view key, const ByteSink& sink,
                                    int64_t max_size) const {
  HttpOutcome outcome =
      Send(ctx, {.method = "GET", .key = key, .sink = &sink, .max_body_size = max_size});
  return {StatusOf(outcome), outcome.body_started};
}

Status S3Client::PutObject(const Context& ctx, std::string_view key, std::string_view body,
                           std::string_view content_type) const {
  Call call{.method = "PUT", .key = key, .body = body};
  // Without a content type the header is left out altogether, so it is neither sent nor signed.
  if (!content_type.empty()) call.headers.push_back({"content-type", std::string(content_type)});
  return StatusOf(Send(ctx, call));
}

Status S3Client::HeadObject(const Context& ctx, std::string_view key) const {
  return StatusOf(Send(ctx, {.method = "HEAD", .key = key}));
}

Status S3Client::DeleteObject(const Context& ctx, std::string_view key) const {
  return StatusOf(Send(ctx, {.method = "DELETE", .key = key}));
}

Result<std::string> S3Client::CreateMultipartUpload(const Context& ctx, std::string_view key,
                                                    std::string_view content_type) const {
  Call call{.method = "POST", .key = key, .query = {{"uploads", ""}}};
  if (!content_type.empty()) call.headers.push_back({"content-type", std::string(content_type)});
  HttpOutcome outcome = Send(ctx, call);
  if (!outcome.result) return outcome.result.error();
  std::string id = XmlElementText(outcome.result->body, "UploadId");
  // A successful answer without an id is useless: parts could not be attached to the upload, nor
  // could it be aborted.
  if (id.empty()) return Error("CreateMultipartUpload: no UploadId in the answer");
  return id;
}

Result<std::string> S3Client::UploadPart(const Context& ctx, std::string_view key,
                                         std::string_view upload_id, int part_number,
                                         std::string_view data) const {
  HttpOutcome outcome = Send(ctx, {.method = "PUT",
                                   .key = key,
                                   .query = {{"partNumber", std::to_string(part_number)},
                                             {"uploadId", std::string(upload_id)}},
                                   .body = data});
  if (!outcome.result) return outcome.result.error();
  // Completing the upload needs the ETag of each part, so a missing one fails here and not after
  // the remaining parts were sent.
  if (outcome.result->etag.empty()) return Error("UploadPart: no ETag in the answer");
  return std::move(outcome.result->etag);
}

Status S3Client::CompleteMultipartUpload(const Context& ctx, std::string_view key,
                                         std::string_view upload_id,
                                         const std::vector<std::string>& etags) const {
  std::string body = "<CompleteMultipartUpload>";
  // The position gives the part number: etags[0] is written as part 1, etags[1] as part 2. Callers
  // that upload in parallel must therefore store ETags by part and not by order of arrival. ETags
  // usually include their double quotes, which are escaped for the XML.
  for (size_t i = 0; i < etags.size(); ++i) {
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
            XmlEscape(etags[i]) + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  return StatusOf(Send(ctx, {.method = "POST",
                             .key = key,
                             .query = {{"uploadId", std::string(upload_id)}},
                             .headers = {{"content-type", "application/xml"}},
                             .body = body,
                             .error_in_body = true}));
}

// Only the uploadId parameter separates this request from DeleteObject; without it the same method
// and key would delete the object itself.
Status S3Client::AbortMultipartUpload(const Context& ctx, std::string_view key,
                                      std::string_view upload_id) const {
  return StatusOf(
      Send(ctx, {.method = "DELETE", .key = key, .query = {{"uploadId", std::string(upload_id)}}}));
}

Result<std::string> S3Client::PresignURL(std::string_view method, std::string_view key,
                                         std::string_view content_type,
                                         std::chrono::seconds expires) const {
  // Both bounds are inclusive: 1 and 604800 seconds pass, 0 and 604801 are refused.
  if (expires < std::chrono::seconds(1) || expires > kMaxPresignLifetime) {
    return Error("presigned URL lifetime must be between 1 second and 7 days");
  }
  // The payload hash stays empty because a presigned signature does not cover the body, which is
  // unknown at this point.
  RequestToSign signing{std::string(method), endpoint_.ObjectPath(key), {}, {}, {}};
  signing.headers.push_back({"host", endpoint_.host()});
  if (!content_type.empty()) signing.headers.push_back({"content-type", std::string(content_type)});
  auto query = signer_.Presign(signing, expires, std::chrono::system_clock::now());
  if (!query) return query.error();
  // The query already ends with the signature and is encoded, so it goes into the URL unchanged.
  return endpoint_.Url(signing.path, *query);
}

}  // namespace tarven::storage
