/*
 * Table-driven tests of the decision that admits or refuses a request to the admin endpoint. Each
 * row pairs a policy and a request with the status expected from CheckAccess, where 0 means
 * admitted and any other number is the HTTP status of the refusal. Reads and actions have separate
 * tables, because an action needs a token even from a loopback peer. The last test checks the
 * token and address comparisons directly.
 */
#include "admin/access.h"

#include <gtest/gtest.h>

namespace tarven::admin {
namespace {

const std::string kToken = "0123456789abcdef-token";

// Builds a GET request as it would arrive from the given peer. Header names are written in lower
// case throughout these tests.
HttpRequest Request(std::string remote, std::map<std::string, std::string> headers) {
  HttpRequest r;
  r.method = "GET";
  r.remote_address = std::move(remote);
  r.headers = std::move(headers);
  // Only a missing host is filled in, so a row can supply a foreign one and see it refused.
  if (!r.headers.count("host")) r.headers["host"] = "127.0.0.1:9470";
  return r;
}

TEST(AccessTest, Reading) {
  // The second member makes the token compulsory: with it set, a loopback peer without a token
  // gets 401 instead of being admitted.
  const AccessPolicy loopback{kToken, false}, token_only{kToken, true}, no_token{"", false};
  const struct {
    const char* name;
    AccessPolicy policy;
    HttpRequest request;
    int status;
  } cases[] = {
      {"loopback peer", loopback, Request("127.0.0.1", {}), 0},
      {"other loopback address", loopback, Request("127.3.2.1", {{"host", "localhost:9470"}}), 0},
      {"loopback peer, foreign host name", loopback,
       Request("127.0.0.1", {{"host", "attacker.example:9470"}}), 403},
      {"remote peer without token", loopback, Request("10.1.2.3", {}), 401},
      {"remote peer, no token configured", no_token, Request("10.1.2.3", {}), 403},
      {"remote peer with bearer token", loopback,
       Request("10.1.2.3", {{"authorization", "Bearer " + kToken}}), 0},
      {"remote peer with header token", loopback, Request("10.1.2.3", {{"x-tarven-token", kToken}}),
       0},
      {"wrong token, even from loopback", loopback,
       Request("127.0.0.1", {{"x-tarven-token", kToken + "x"}}), 401},
      {"token prefix", loopback, Request("10.1.2.3", {{"x-tarven-token", "0123"}}), 401},
      {"token required, loopback without", token_only, Request("127.0.0.1", {}), 401},
      {"token required, with it", token_only,
       Request("127.0.0.1", {{"authorization", "Bearer " + kToken}}), 0},
      {"any token when none is configured", no_token,
       Request("127.0.0.1", {{"x-tarven-token", "guess"}}), 401},
  };
  for (const auto& c : cases) {
    AccessDecision d = CheckAccess(c.policy, c.request, Need::kRead);
    EXPECT_EQ(d.status, c.status) << c.name << ": " << d.reason;
    // The reason must not repeat the configured token. The row that sends the token plus "x" also
    // catches a reason that echoes what the caller sent.
    EXPECT_EQ(d.reason.find(kToken), std::string::npos) << c.name;
  }
}

TEST(AccessTest, Actions) {
  const AccessPolicy policy{kToken, false};
  std::map<std::string, std::string> good = {{"x-tarven-token", kToken},
                                             {"content-type", "application/json"},
                                             {"origin", "http://127.0.0.1:9470"},
                                             {"sec-fetch-site", "same-origin"}};
  // Returns a copy of the admissible headers with one changed, or removed when the value is empty,
  // so a refusal can be put down to that header alone. For example, with("x-tarven-token", "")
  // leaves the other three in place and must give 401.
  const auto with = [&](std::string key, std::string value) {
    auto h = good;
    if (value.empty()) {
      h.erase(key);
    } else {
      h[key] = value;
    }
    return h;
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"complete", good, 0},
      {"from a script without Origin or fetch metadata (curl)",
       {{"authorization", "Bearer " + kToken}, {"content-type", "application/json"}},
       0},
      {"charset in the content type", with("content-type", "application/json; charset=utf-8"), 0},
      {"no token, loopback peer", with("x-tarven-token", ""), 401},
      {"wrong token", with("x-tarven-token", "wrong"), 401},
      {"form post", with("content-type", "application/x-www-form-urlencoded"), 415},
      {"text/plain", with("content-type", "text/plain"), 415},
      {"cross-site", with("sec-fetch-site", "cross-site"), 403},
      {"same-site but other origin", with("sec-fetch-site", "same-site"), 403},
      {"foreign origin", with("origin", "http://attacker.example"), 403},
      {"null origin", with("origin", "null"), 403},
      {"same host, other port", with("origin", "http://127.0.0.1:9471"), 403},
  };
  for (const auto& c : cases) {
    // The peer is loopback in every row, so no refusal here comes from the remote address.
    AccessDecision d = CheckAccess(policy, Request("127.0.0.1", c.headers), Need::kAction);
    EXPECT_EQ(d.status, c.status) << c.name << ": " << d.reason;
  }
  // Without a configured token, actions are refused outright, even with otherwise complete
  // headers. The status is 403, whereas a read that presents a token under the same policy gets
  // 401.
  EXPECT_EQ(CheckAccess(AccessPolicy{"", false}, Request("127.0.0.1", good), Need::kAction).status,
            403);
}

TEST(AccessTest, TokenComparison) {
  EXPECT_TRUE(TokenMatches(kToken, kToken));
  // One character short and one too long must both fail: neither a shared prefix nor a shared
  // start is a match.
  EXPECT_FALSE(TokenMatches(kToken, kToken.substr(0, kToken.size() - 1)));
  EXPECT_FALSE(TokenMatches(kToken, kToken + "x"));
  EXPECT_FALSE(TokenMatches(kToken, ""));
  EXPECT_FALSE(TokenMatches("", "x"));
  for (const char* address : {"127.0.0.1", "127.255.255.254"})
    EXPECT_TRUE(IsLoopbackAddress(address)) << address;
  for (const char* address : {"128.0.0.1", "10.0.0.1", "::1", "localhost", "", "127.0.0.1x"})
    EXPECT_FALSE(IsLoopbackAddress(address)) << address;
}

}  // namespace
}  // namespace tarven::admin
