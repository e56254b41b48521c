/*
 * Decides whether a request to the operations endpoint may proceed, and with which status it is
 * refused. CheckAccess picks the rule set by need: reading accepts the configured token or, if the
 * policy lets it, a loopback peer, while an action wants the token plus headers that rule out
 * another site's page. The checks run in order and the first failure sets the answer. A default
 * AccessDecision has status 0, so returning {} means allowed.
 */
#include "admin/access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <string>

namespace tarven::admin {
namespace {

// The token of the request: from "Authorization: Bearer <token>" or "X-Tarven-Token".
std::string PresentedToken(const HttpRequest& request) {
  // A Bearer header wins over X-Tarven-Token; any other Authorization scheme is passed over. The
  // prefix match is case-sensitive.
  const std::string authorization = request.Header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) return authorization.substr(kBearer.size());
  return request.Header("x-tarven-token");
}

// "localhost", "localhost:9470", "127.0.0.1", "127.0.0.1:9470".
bool IsLoopbackHost(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return host == "localhost" || IsLoopbackAddress(host);
}

AccessDecision Deny(int status, std::string reason) {
  return AccessDecision{status, std::move(reason)};
}

AccessDecision CheckRead(const AccessPolicy& policy, const HttpRequest& request) {
  const std::string token = PresentedToken(request);
  // A presented token is judged on its own: a wrong one gets 401 even from a loopback peer that
  // could read without any.
  if (!token.empty()) {
    if (policy.token.empty() || !TokenMatches(policy.token, token)) {
      return Deny(401, "invalid token");
    }
    return {};
  }
  if (policy.read_requires_token) return Deny(401, "token required");
  if (!IsLoopbackAddress(request.remote_address)) {
    // Without a configured token no credential could help, hence 403; otherwise 401 tells the
    // client that a token would.
    return Deny(policy.token.empty() ? 403 : 401,
                "reading without a token is limited to the loopback interface");
  }
  if (!IsLoopbackHost(request.Header("host"))) return Deny(403, "host is not loopback");
  return {};
}

AccessDecision CheckAction(const AccessPolicy& policy, const HttpRequest& request) {
  // Must come before the comparison, since an empty configured token would equal an empty
  // presented one.
  if (policy.token.empty()) return Deny(403, "actions are disabled: no token is configured");
  const std::string token = PresentedToken(request);
  if (token.empty()) return Deny(401, "token required");
  if (!TokenMatches(policy.token, token)) return Deny(401, "invalid token");
  const std::string site = request.Header("sec-fetch-site");
  // Clients that are not browsers usually omit this header and Origin, so absence passes.
  if (!site.empty() && site != "same-origin" && site != "none") {
    return Deny(403, "cross-site request");
  }
  const std::string origin = request.Header("origin");
  if (!origin.empty() && origin != "http://" + request.Header("host")) {
    return Deny(403, "cross-origin request");
  }
  const std::string type = request.Header("content-type");
  // HTML forms cannot send this type. Parameters may follow, as in
  // "application/json;charset=utf-8".
  if (type != "application/json" && !type.starts_with("application/json;")) {
    return Deny(415, "content type must be application/json");
  }
  return {};
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  in_addr parsed{};
  const std::string text(address);
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Both sides are hashed first, so the comparison runs over two equally long digests and takes
// the same time whatever the lengths were.
bool TokenMatches(std::string_view expected, std::string_view presented) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

AccessDecision CheckAccess(const AccessPolicy& policy, const HttpRequest& request, Need need) {
  switch (need) {
    case Need::kNothing:
      return {};
    case Need::kRead:
      return CheckRead(policy, request);
    case Need::kAction:
      return CheckAction(policy, request);
  }
  // Reached only by a value outside the enum, which is refused.
  return Deny(403, "forbidden");
}

}  // namespace tarven::admin
