// Addresses of the local servers that scripts/test starts for the integration tests.
// A test that needs a server calls one of the Require* macros first: without the server's
// variables it is skipped when run by hand, and fails when scripts/test runs it
// (TARVEN_TEST_REQUIRE_SERVERS=1), so a CI run can never pass by skipping.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarven::testing {

inline std::string EnvOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

inline bool ServersRequired() {
  return EnvOr("TARVEN_TEST_REQUIRE_SERVERS") == "1";
}

inline bool HasEnv(const char* name) {
  return !EnvOr(name).empty();
}

struct RedisServer {
  std::string host = EnvOr("TARVEN_TEST_REDIS_HOST");
  int port = std::atoi(EnvOr("TARVEN_TEST_REDIS_PORT", "0").c_str());
  std::string address() const { return host + ":" + std::to_string(port); }
};

struct PostgresServer {
  std::string host = EnvOr("TARVEN_TEST_PG_HOST");
  int port = std::atoi(EnvOr("TARVEN_TEST_PG_PORT", "0").c_str());
  std::string user = EnvOr("TARVEN_TEST_PG_USER");
  std::string password = EnvOr("TARVEN_TEST_PG_PASSWORD");
  std::string dbname = EnvOr("TARVEN_TEST_PG_DBNAME");
};

struct S3Server {
  std::string endpoint = EnvOr("TARVEN_TEST_S3_ENDPOINT");  // host:port, plain http
  std::string region = EnvOr("TARVEN_TEST_S3_REGION");
  std::string access_key = EnvOr("TARVEN_TEST_S3_ACCESS_KEY");
  std::string secret_key = EnvOr("TARVEN_TEST_S3_SECRET_KEY");
  std::string bucket = EnvOr("TARVEN_TEST_S3_BUCKET");
};

}  // namespace tarven::testing

#define TARVEN_REQUIRE_SERVER_ENV(var)                                       \
  do {                                                                       \
    if (!::tarven::testing::HasEnv(var)) {                                   \
      if (::tarven::testing::ServersRequired()) FAIL() << var " is not set"; \
      GTEST_SKIP() << var " is not set; run the tests through scripts/test"; \
    }                                                                        \
  } while (0)

#define TARVEN_REQUIRE_REDIS() TARVEN_REQUIRE_SERVER_ENV("TARVEN_TEST_REDIS_PORT")
#define TARVEN_REQUIRE_POSTGRES() TARVEN_REQUIRE_SERVER_ENV("TARVEN_TEST_PG_PORT")
#define TARVEN_REQUIRE_S3() TARVEN_REQUIRE_SERVER_ENV("TARVEN_TEST_S3_ENDPOINT")
