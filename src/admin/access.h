// Who may do what on the operations endpoint.
//
// Reading (the console, its API, /metrics) is allowed with the configured token from anywhere,
// or without a token from a loopback peer when the configuration allows it; in that case the Host
// header must name the loopback interface too, so a web page that re-binds its own host name to
// 127.0.0.1 cannot read the endpoint through the operator's browser. Every action needs the
// token; it is only accepted as a header (Authorization: Bearer, or X-Tarven-Token), which a
// browser never adds to a cross-site request by itself, and in addition an action must be a JSON
// POST whose Origin (when sent) is the endpoint itself and whose Sec-Fetch-Site (when sent) is
// same-origin. The token is compared in constant time and never echoed. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "admin/http_server.h"

namespace tarven::admin {

struct AccessPolicy {
  std::string token;  // empty: actions are refused, reading needs a loopback peer
  bool read_requires_token = false;
};

enum class Need { kNothing, kRead, kAction };

struct AccessDecision {
  int status = 0;      // 0: allowed; otherwise 401, 403 or 415
  std::string reason;  // for the response and the log; never contains the token
  bool allowed() const { return status == 0; }
};

AccessDecision CheckAccess(const AccessPolicy& policy, const HttpRequest& request, Need need);

// Whether the two tokens are equal, taking the same time whatever their contents and lengths.
bool TokenMatches(std::string_view expected, std::string_view presented);

// Whether `address` is an IPv4 loopback address (127.0.0.0/8).
bool IsLoopbackAddress(std::string_view address);

}  // namespace tarven::admin
