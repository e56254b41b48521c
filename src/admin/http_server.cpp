/*
 * Runs an HTTP listener on civetweb and hides its C interface behind HttpRequest, HttpResponse and
 * one handler function. Start fills a State and gives civetweb its address as user data; the
 * static callbacks get it back from the connection. For each request a civetweb thread enters
 * BeginRequest, which has Serve copy the request, read the body and call the handler, and then
 * sends the result. The handler runs on several threads at once, so it must be safe for concurrent
 * use.
 */
#include "admin/http_server.h"

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>

namespace tarven::admin {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string UrlDecode(std::string_view s) {
  // Decoding never lengthens the text, so the source size plus one byte for the terminating zero
  // is enough. The last argument, 1, selects form encoding, where "+" means a space: "a+b%21"
  // becomes "a b!".
  std::string out(s.size() + 1, '\0');
  const int n = mg_url_decode(s.data(), static_cast<int>(s.size()), out.data(),
                              static_cast<int>(out.size()), 1);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::map<std::string, std::string> ParseQuery(const char* query) {
  std::map<std::string, std::string> out;
  std::string_view rest = query == nullptr ? "" : query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // substr(0, npos) above takes the whole rest when no "&" is left, and emptying rest here ends
    // the loop.
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Names and values are decoded after the split, so an encoded "&" or "=" stays part of its
    // value. emplace keeps the first of duplicate names: "a=1&a=2&b" gives a = "1" and b = "".
    out.emplace(UrlDecode(pair.substr(0, eq)),
                eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1)));
  }
  return out;
}

// The order is fixed by civetweb: start, add the headers, send them, then write the body. A length
// of -1 makes it measure the zero-terminated value itself.
void Send(mg_connection* conn, const HttpResponse& response) {
  mg_response_header_start(conn, response.status);
  mg_response_header_add(conn, "Content-Type", response.content_type.c_str(), -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(response.body.size()).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
  mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
  for (const auto& [name, value] : response.headers)
    mg_response_header_add(conn, name.c_str(), value.c_str(), -1);
  mg_response_header_send(conn);
  mg_write(conn, response.body.data(), response.body.size());
}

HttpResponse Plain(int status, std::string text) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}};
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  // Keys were lowered when the request was built and the lookup is exact, so name must be given in
  // lower case. An absent header and an empty one both give "".
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? "" : it->second;
}

// What the civetweb threads share. The fields are filled before mg_start2 and only read
// afterwards, so the callbacks need no lock.
struct HttpServer::State {
  HttpHandler handler;
  logger::Logger log;
  size_t max_body_bytes = 0;
  std::chrono::milliseconds request_timeout{0};
  struct Stop {
    void operator()(mg_context* ctx) const { mg_stop(ctx); }
  };
  std::unique_ptr<mg_context, Stop> context;  // declared last: stopped first

  // Reads the body into `body`; a refusal when it is too large or is still arriving after the
  // request time-out. civetweb bounds each read by the time-out only while no byte comes, and a
  // read returns once its whole length has arrived, so a client sending a byte now and then would
  // hold the thread for as long as it likes. Reading a byte at a time lets the total be checked
  // after each one (bodies here are small JSON objects; civetweb buffers the socket).
  std::optional<HttpResponse> ReadBody(mg_connection* conn, long long declared,
                                       std::string& body) const {
    const HttpResponse too_large = Plain(413, "request body too large");
    // An oversized declared length is refused without reading a byte. A request that declares no
    // length passes here, and the count in the loop bounds it instead.
    if (declared > static_cast<long long>(max_body_bytes)) return too_large;
    const auto give_up_at = std::chrono::steady_clock::now() + request_timeout;
    char byte = 0;
    while (mg_read(conn, &byte, 1) == 1) {
      body.push_back(byte);
      if (body.size() > max_body_bytes) return too_large;
      if (std::chrono::steady_clock::now() > give_up_at) {
        return Plain(408, "request body not received in time");
      }
    }
    return std::nullopt;
  }

  HttpResponse Serve(mg_connection* conn) const {
    const mg_request_info* info = mg_get_request_info(conn);
    HttpRequest request;
    request.method = info->request_method;
    // The URI pointer may be null, and building a std::string from null is undefined.
    request.path = info->local_uri != nullptr ? info->local_uri : "";
    request.query = ParseQuery(info->query_string);
    request.remote_address = info->remote_addr;
    // Names are lowered because HTTP header names ignore case. When a name is repeated the last
    // value wins, unlike in the query.
    for (int i = 0; i < info->num_headers; ++i)
      request.headers[Lower(info->http_headers[i].name)] = info->http_headers[i].value;
    if (auto refused = ReadBody(conn, info->content_length, request.body)) return *refused;
    // Exceptions derived from std::exception are logged with their text, while the client sees
    // just a general message. Others pass on to BeginRequest.
    try {
      return handler(request);
    } catch (const std::exception& e) {
      log.Error("管理接口请求处理失败",
                {logger::String("path", request.path), logger::String("error", e.what())});
      return Plain(500, "internal error");
    }
  }

  static int BeginRequest(mg_connection* conn) {
    const auto* self = static_cast<const State*>(mg_get_user_data(mg_get_context(conn)));
    HttpResponse response;
    try {
      // No exception may leave this function, since its caller is C code that cannot unwind it.
      response = self->Serve(conn);
    } catch (...) {  // building the request itself ran out of memory
      response = Plain(500, "internal error");
    }
    Send(conn, response);
    // A non-zero return tells civetweb that the request has been answered; with 0 it would go on
    // to handle the request itself.
    return response.status;
  }

  static int LogMessage(const mg_connection* conn, const char* message) {
    if (conn == nullptr) return 1;  // start-up failures come back from mg_start2 as well
    const auto* self = static_cast<const State*>(mg_get_user_data(mg_get_context(conn)));
    if (self != nullptr) self->log.Debug("管理接口连接错误", {logger::String("error", message)});
    // A non-zero return keeps civetweb from also writing the message to its own log.
    return 1;
  }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {
  // Asks for the first listening port, which yields the real number when port 0 was configured.
  mg_server_port ports[1] = {};
  if (mg_get_server_ports(state_->context.get(), 1, ports) == 1) port_ = ports[0].port;
}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const HttpServerOptions& options,
                                                      HttpHandler handler, logger::Logger log) {
  static std::once_flag library;
  // civetweb's library set-up is global to the process, so several servers share one call, and a
  // concurrent Start waits for it to finish.
  std::call_once(library, [] { mg_init_library(0); });

  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->log = std::move(log);
  state->max_body_bytes = options.max_body_bytes;
  state->request_timeout = options.request_timeout;

  // These strings need names of their own: settings holds just their c_str() pointers, which must
  // stay valid until mg_start2 has read them.
  const std::string listen = options.address + ":" + std::to_string(options.port);
  const std::string threads = std::to_string(options.threads);
  const std::string timeout = std::to_string(options.request_timeout.count());
  // No document root: nothing is served from disk. The CORS options are emptied so that no
  // cross-origin page can read the responses.
  const char* settings[] = {"listening_ports",
                            listen.c_str(),
                            "num_threads",
                            threads.c_str(),
                            "connection_queue",
                            "20",
                            "listen_backlog",
                            "64",
                            "request_timeout_ms",
                            timeout.c_str(),
                            "max_request_size",
                            "16384",
                            "enable_keep_alive",
                            "no",
                            "access_control_allow_origin",
                            "",
                            "access_control_allow_methods",
                            "",
                            "access_control_allow_headers",
                            "",
                            nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = &State::BeginRequest;
  callbacks.log_message = &State::LogMessage;
  mg_init_data init{&callbacks, state.get(), settings};
  unsigned code = 0;
  char text[256] = "";
  mg_error_data error{&code, text, sizeof text};
  // Threads may call back before this returns, so the handler, logger and limits are set above.
  // state.get() stays valid later because moving the unique_ptr does not move the State.
  state->context.reset(mg_start2(&init, &error));
  if (!state->context) {
    // text is empty when civetweb gave no reason, and the fixed wording takes its place.
    return Error("listen on " + listen + ": " + (text[0] != '\0' ? text : "cannot start server"));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

}  // namespace tarven::admin
