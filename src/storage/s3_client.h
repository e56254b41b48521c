// The S3 requests that object storage needs, signed with Signature Version 4 and retried on
// transient failures (up to 3 retries after 100, 200 and 400 ms; never once a body has reached
// the caller's sink). Every request ends early when the caller's context ends.
//
// Errors the service answers with read "<Code>: <Message> (status code: <n>)", e.g.
// "NoSuchKey: The specified key does not exist. (status code: 404)"; failures of the connection
// read "<METHOD> \"<url>\": <curl's message>".
//
// Keys go into the request path percent-encoded, "/" kept, and the path is sent exactly as
// signed: "." and ".." segments stay part of the key and never move the request to another
// bucket or object.
//
// An S3Client is immutable after construction and safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/byte_stream.h"
#include "storage/curl_transport.h"
#include "storage/endpoint.h"
#include "storage/signer.h"

namespace tarven::storage {

// The service answered 404 with the error code NoSuchKey.
inline const ErrorKind kNoSuchKey{"NoSuchKey"};
// The service answered 404 with another code, or none (HEAD answers carry no body).
inline const ErrorKind kNotFound{"NotFound"};

struct GetObjectStatus {
  Status status;
  bool body_started = false;  // the failure came while the body was copied into the sink
};

class S3Client {
 public:
  S3Client(Endpoint endpoint, Signer signer, TransportOptions transport = {});

  // Streams the object into `sink`. An object larger than `max_size` bytes (0: no limit) fails
  // with kBodyTooLarge, before any of it is received when the answer announces its length; a
  // body that arrives too slowly (TransportOptions) fails with kTransferTooSlow.
  GetObjectStatus GetObject(const Context& ctx, std::string_view key, const ByteSink& sink,
                            int64_t max_size = 0) const;
  Status PutObject(const Context& ctx, std::string_view key, std::string_view body,
                   std::string_view content_type) const;
  Status HeadObject(const Context& ctx, std::string_view key) const;
  Status DeleteObject(const Context& ctx, std::string_view key) const;

  // Returns the upload id.
  Result<std::string> CreateMultipartUpload(const Context& ctx, std::string_view key,
                                            std::string_view content_type) const;
  // Returns the part's ETag. Part numbers start at 1.
  Result<std::string> UploadPart(const Context& ctx, std::string_view key,
                                 std::string_view upload_id, int part_number,
                                 std::string_view data) const;
  // `etags[i]` is the ETag of part i + 1.
  Status CompleteMultipartUpload(const Context& ctx, std::string_view key,
                                 std::string_view upload_id,
                                 const std::vector<std::string>& etags) const;
  Status AbortMultipartUpload(const Context& ctx, std::string_view key,
                              std::string_view upload_id) const;

  // A presigned URL for `method` on the object, valid for `expires` (1 s to 7 days). A
  // non-empty content type is signed too: the URL's user must send it. Sends nothing.
  Result<std::string> PresignURL(std::string_view method, std::string_view key,
                                 std::string_view content_type, std::chrono::seconds expires) const;

 private:
  struct Call;
  HttpOutcome Send(const Context& ctx, const Call& call) const;
  HttpOutcome Attempt(const Context& ctx, const Call& call, const std::string& payload_hash) const;

  CurlTransport transport_;
  Endpoint endpoint_;
  Signer signer_;
};

}  // namespace tarven::storage
