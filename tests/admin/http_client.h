// A minimal HTTP/1.1 client for the endpoint's tests, on a plain socket, so a test controls every
// header (Host, Origin, ...) and can also send a request only in part.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarven::testing {

struct HttpReply {
  int status = 0;  // 0: no response (the connection failed or was closed early)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is added unless given
  std::string body;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for a server the test starts.
int FreeLoopbackPort();

// Sends `call` to 127.0.0.1:`port` and reads the response until the server closes.
HttpReply Send(int port, const HttpCall& call);

// Connects and sends `raw` as it is, then waits for the server to close the connection; returns
// whatever it answered.
std::string SendRaw(int port, const std::string& raw);

}  // namespace tarven::testing
