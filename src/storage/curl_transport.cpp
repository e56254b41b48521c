/*
 * Runs one blocking HTTP request on a pooled curl handle and turns the outcome into a response or
 * an error. Perform borrows a handle, points curl's callbacks at one Exchange on its stack, and
 * gives the handle back when curl_easy_perform returns. Meanwhile the callbacks supply the request
 * body, stream or buffer the answer, pick out its ETag and watch for cancellation and low speed. A
 * callback can only tell curl to abort, so the reason is kept in the Exchange, or in the context
 * when that has ended.
 */
#include "storage/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/duration.h"

namespace tarven::storage {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBufferedBody = 1 << 20;  // error documents and XML results are small
constexpr long kConnectTimeoutMs = 30'000;
// Caps the handles kept between requests, not the requests in flight: when 20 end together with no
// handle idle, 16 stay and 4 are freed.
constexpr size_t kMaxIdleHandles = 16;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Watches the bytes of a download for TransportOptions' low-speed rule: each window of
// low_speed_time must bring low_speed_limit bytes per second on average.
class SpeedWatch {
 public:
  explicit SpeedWatch(const TransportOptions& options)
      : options_(options), window_start_(std::chrono::steady_clock::now()) {}

  bool enabled() const {
    return options_.low_speed_limit > 0 && options_.low_speed_time > std::chrono::nanoseconds(0);
  }

  // False once a window closes short of its bytes.
  bool Check(curl_off_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ < options_.low_speed_time) return true;
    // Checks come at curl's pace, so the window's real length counts: with a limit of 1000 and a
    // time of 10 s, a check after 10.5 s needs 10500 new bytes.
    const double seconds = std::chrono::duration<double>(now - window_start_).count();
    if (static_cast<double>(received - window_bytes_) <
        static_cast<double>(options_.low_speed_limit) * seconds) {
      return false;
    }
    window_start_ = now;
    window_bytes_ = received;
    return true;
  }

  Error TooSlow(const HttpRequest& request) const {
    return Error(kTransferTooSlow, request.method + " \"" + request.url + "\": 传输过慢: " +
                                       FormatDuration(options_.low_speed_time) + " 内平均低于 " +
                                       std::to_string(options_.low_speed_limit) + " 字节/秒");
  }

 private:
  const TransportOptions& options_;
  std::chrono::steady_clock::time_point window_start_;
  curl_off_t window_bytes_ = 0;
};

// Everything the callbacks of one attempt share.
struct Exchange {
  CURL* handle;
  const HttpRequest* request;
  const Context* ctx;
  std::string_view unsent;  // the rest of the request body
  SpeedWatch speed;
  HttpResponse response = {};
  bool body_started = false;
  int64_t body_size = 0;  // bytes streamed to the sink
  // This and the flags below are set just before a callback aborts, because curl's own code would
  // not tell these causes apart.
  std::optional<Error> sink_error = {};
  bool body_too_large = false;  // an answer kept in memory
  bool over_max_body = false;   // an answer streamed to the sink
  bool too_slow = false;
};

bool IsSuccess(long status) {
  return status >= 200 && status < 300;
}

// Hands curl the next piece of the body. Once unsent is empty it returns 0, which curl takes as
// the end of the data.
size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
  auto* x = static_cast<Exchange*>(data);
  size_t n = std::min(size * count, x->unsent.size());
  std::copy_n(x->unsent.data(), n, buffer);
  x->unsent.remove_prefix(n);
  return n;
}

// Returning anything but n makes curl abort. Only a 2xx body may reach the sink, so an error
// document is kept in memory even when a sink is set.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
  if (x->request->sink != nullptr && IsSuccess(status)) {
    if (n == 0) return 0;
    x->body_size += static_cast<int64_t>(n);
    // Checked before the sink is called: with a limit of 10 and chunks of 6 and 6, the sink gets
    // the first, and the second ends the transfer at 12.
    if (x->request->max_body_size > 0 && x->body_size > x->request->max_body_size) {
      x->over_max_body = true;  // more than the Content-Length announced, or none was
      return CURL_WRITEFUNC_ERROR;
    }
    x->body_started = true;
    Status written = (*x->request->sink)(std::string_view(data, n));
    if (!written) {
      x->sink_error = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (x->response.body.size() + n > kMaxBufferedBody) {
    x->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->response.body.append(data, n);
  return n;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a header line ("Name: value") has the name.
bool HasName(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         EqualsIgnoreCase(line.substr(0, name.size()), name);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    x->response.etag.clear();  // a new answer (after "100 Continue", say)
  } else if (HasName(line, "etag")) {
    // Skips the five characters of "etag:" and trims blanks and the line end, but keeps the quotes
    // around the value. A blank value stores nothing.
    std::string_view value = line.substr(5);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    if (first != std::string_view::npos) x->response.etag = value.substr(first, last - first + 1);
  }
  return line.size();
}

// curl also calls this while no data flows, so a cancelled context or a stalled download is
// noticed then too. A non-zero return makes curl fail with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) return 1;
  if (x->request->sink != nullptr && x->speed.enabled() && !x->speed.Check(received)) {
    x->too_slow = true;
    return 1;
  }
  return 0;
}

bool IsTransient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// The one place where curl's result codes become errors.
Error CurlError(CURLcode code, const char* detail, const HttpRequest& request, const Context& ctx) {
  std::string prefix = request.method + " \"" + request.url + "\"";
  // Both codes can stem from the context: OnProgress aborts when it is done, and SetTimeouts
  // derives curl's limit from its deadline. Its error then wins, so the caller's own deadline is
  // not reported as transient. A connect time-out with the context still live goes on to
  // IsTransient.
  if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_OPERATION_TIMEDOUT) {
    if (auto ended = ctx.Err()) return Error::Wrap(prefix, *ended);
  }
  std::string text = prefix + ": " + (*detail != '\0' ? detail : curl_easy_strerror(code));
  return IsTransient(code) ? Error(kTransientFailure, text) : Error(text);
}

// The constructor calls this before any handle exists; call_once makes transports built at the
// same time wait for the one initialization.
void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HeaderList BuildHeaders(const HttpRequest& request) {
  curl_slist* list = nullptr;
  bool has_type = false;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown != nullptr) list = grown;
  };
  for (const auto& h : request.headers) {
    has_type = has_type || EqualsIgnoreCase(h.name, "content-type");
    add(h.name + ": " + h.value);
  }
  add("Expect:");                       // no 100-continue round trip before each body
  if (!has_type) add("Content-Type:");  // curl would add a form type to POST bodies
  return HeaderList(list);
}

// For PUT and POST curl is given a size, sent as the Content-Length, but no data pointer, so it
// fetches the bytes through ReadBody.
void SetMethod(CURL* h, const HttpRequest& request) {
  auto size = static_cast<curl_off_t>(request.body.size());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void SetTimeouts(CURL* h, const Context& ctx) {
  long connect_ms = kConnectTimeoutMs;
  if (auto deadline = ctx.deadline()) {
    // Rounded up, so that when curl gives up the context has ended too.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()) + 1ms;
    // With 250.3 ms left, this is 251 + 1 = 252 ms. A deadline already passed still gives 1,
    // because curl reads 0 as no limit.
    long total_ms = std::max<long>(1, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
    connect_ms = std::min(connect_ms, total_ms);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
}

}  // namespace

// Idle handles, each with its own cache of open connections.
class CurlTransport::Pool {
 public:
  EasyHandle Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        // Drops the last request's options, which point at an Exchange and headers that are gone,
        // but keeps the open connections for reuse.
        curl_easy_reset(h.get());
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void Give(EasyHandle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

CurlTransport::CurlTransport(TransportOptions options)
    : pool_(std::make_unique<Pool>()), options_(options) {
  EnsureCurlInitialized();
}

// Defined here, where Pool is complete, because unique_ptr needs the full type to delete it.
CurlTransport::~CurlTransport() = default;

HttpOutcome CurlTransport::Perform(const Context& ctx, const HttpRequest& request) const {
  if (auto ended = ctx.Err())
    return {Error::Wrap(request.method + " \"" + request.url + "\"", *ended)};
  EasyHandle h = pool_->Take();
  if (!h) return {Error("curl_easy_init failed")};
  // curl holds a raw pointer to x, and x points at the caller's request and context. All of them
  // outlive the transfer, since curl_easy_perform blocks until it ends.
  Exchange x{.handle = h.get(),
             .request = &request,
             .ctx = &ctx,
             .unsent = request.body,
             .speed = SpeedWatch(options_)};
  HeaderList headers = BuildHeaders(request);
  char detail[CURL_ERROR_SIZE] = "";

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (request.max_body_size > 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_size));
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  SetMethod(c, request);
  SetTimeouts(c, ctx);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // Progress calls are off by default; without this line OnProgress would not run, and neither
  // cancellation nor the speed limit would take effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.response.status);
  // The buffer is on this stack frame, while the handle goes on to the pool or is cleaned up in
  // Give, so curl must let go of it first.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Give(std::move(h));

  // The recorded causes are tested before curl's code, which would show just a write error or an
  // abort. Here body_started is true even if the first chunk failed, as WriteBody sets it before
  // calling the sink.
  if (x.sink_error) return {*x.sink_error, true};
  if (x.too_slow) return {x.speed.TooSlow(request), x.body_started};
  if (code == CURLE_FILESIZE_EXCEEDED || x.over_max_body) {
    return {Error(kBodyTooLarge, request.method + " \"" + request.url + "\": body larger than " +
                                     std::to_string(request.max_body_size) + " bytes"),
            x.body_started};
  }
  if (x.body_too_large) {
    return {Error(request.method + " \"" + request.url + "\": response body too large"),
            x.body_started};
  }
  if (code != CURLE_OK) return {CurlError(code, detail, request, ctx), x.body_started};
  // An error status such as 404 or 503 ends up here too, since curl reports CURLE_OK for it; the
  // caller has to look at the status.
  return {std::move(x.response), x.body_started};
}

}  // namespace tarven::storage
