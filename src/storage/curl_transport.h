// One HTTP exchange over libcurl, the only file of the module that includes curl.h.
//
// A CurlTransport keeps a pool of curl handles, so connections are reused across requests and
// threads; it is safe for concurrent use. Each Perform is one attempt: retrying is the
// caller's decision, helped by kTransientFailure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "storage/byte_stream.h"
#include "storage/http_message.h"

namespace tarven::storage {

// Failures worth another attempt: the connection could not be made or broke, the server did
// not answer in time, or it answered with a 5xx status.
inline const ErrorKind kTransientFailure{"transient failure"};
// The body of an answer streamed to a sink was larger than the request allowed, as announced by
// its Content-Length (nothing of it is then received) or as counted.
inline const ErrorKind kBodyTooLarge{"body too large"};
// The body of an answer streamed to a sink arrived too slowly (see TransportOptions).
inline const ErrorKind kTransferTooSlow{"transfer too slow"};

struct TransportOptions {
  // An answer streamed to a sink fails when fewer than low_speed_limit bytes per second arrive,
  // on average, over low_speed_time (waiting for the answer included). Either at 0: no check.
  int64_t low_speed_limit = 0;
  std::chrono::nanoseconds low_speed_time{0};
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  std::vector<HttpHeader> headers;
  std::string_view body;  // PUT and POST only; always sent with its Content-Length
  // When set, the body of a 2xx answer is streamed here instead of kept in the response.
  const ByteSink* sink = nullptr;
  int64_t max_body_size = 0;  // for the sink; 0: no limit
};

struct HttpResponse {
  long status = 0;
  std::string body;  // unless streamed to the request's sink
  std::string etag;  // the ETag header, as sent
};

struct HttpOutcome {
  Result<HttpResponse> result;
  // Bytes of a 2xx body already went to the sink: the attempt cannot be repeated, and a failure
  // (of the sink or of the connection) happened while copying the body.
  bool body_started = false;
};

class CurlTransport {
 public:
  explicit CurlTransport(TransportOptions options = {});
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends the request and waits for the answer. Ends early, with ctx.Err() as the cause, when
  // the context is cancelled or its deadline passes. A failure of the request's sink is returned
  // unchanged. The path of the URL is sent exactly as given (no removal of "." or ".."
  // segments), so that it is the path that was signed.
  HttpOutcome Perform(const Context& ctx, const HttpRequest& request) const;

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
  TransportOptions options_;
};

}  // namespace tarven::storage
