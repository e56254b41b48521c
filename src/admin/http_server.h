// A small HTTP/1.1 server for the operations endpoint, on civetweb: a fixed number of worker
// threads (further connections wait in a queue of 20, then in the kernel's backlog), a time limit
// on reading each request and writing its response, request headers of at most 16 KiB and bodies
// of at most max_body_bytes. Connections are closed after each response (no keep-alive), so an
// idle client never holds a thread.
//
// The server owns its threads: destroying it stops accepting, waits for the requests in progress
// and joins every thread. The handler is called on the worker threads, several at once; it must
// be safe for concurrent use and outlive the server. An exception escaping the handler becomes a
// 500 response; no exception leaves this module.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"

namespace tarven::admin {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // URL-decoded, with "." and ".." segments resolved
  std::map<std::string, std::string> query;    // URL-decoded query parameters
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote_address;  // the peer's IP address

  // The header's value, or "" when absent. `name` in lower case.
  std::string Header(std::string_view name) const;
  // The query parameter's value, or "" when absent.
  std::string Query(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in addition to the defaults
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // IPv4
  int port = 0;                       // 0: any free port (see HttpServer::port)
  int threads = 4;
  std::chrono::milliseconds request_timeout{10000};
  size_t max_body_bytes = 64 * 1024;
};

class HttpServer {
 public:
  // Listens and starts the threads; fails when the address cannot be bound.
  static Result<std::unique_ptr<HttpServer>> Start(const HttpServerOptions& options,
                                                   HttpHandler handler, logger::Logger log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on.
  int port() const { return port_; }

 private:
  struct State;
  explicit HttpServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace tarven::admin
