// The environment an end-to-end test gives the worker: the local test servers from
// scripts/test, and a log file in the test's own directory.
#pragma once

#include <map>
#include <string>

#include "testing/servers.h"

namespace tarven::testing {

// `redis_db` keeps the queues of concurrently running test binaries apart: each binary that runs
// a worker uses a database number of its own.
inline std::map<std::string, std::string> WorkerEnv(const std::string& dir, int redis_db) {
  RedisServer redis;
  PostgresServer pg;
  return {
      {"PATH", "/usr/bin:/bin"},
      {"TMPDIR", dir},
      {"TARVEN_REDIS_ADDRESS", redis.host},
      {"TARVEN_REDIS_PORT", std::to_string(redis.port)},
      {"TARVEN_REDIS_DB", std::to_string(redis_db)},
      {"TARVEN_DATABASE_HOST", pg.host},
      {"TARVEN_DATABASE_PORT", std::to_string(pg.port)},
      {"TARVEN_DATABASE_USER", pg.user},
      {"TARVEN_DATABASE_PASSWORD", pg.password},
      {"TARVEN_DATABASE_DBNAME", pg.dbname},
      {"TARVEN_JWT_SECRET_KEY", "e2e-test-secret-key-0123456789abcdef"},
      {"TARVEN_LOGGING_APP_LOG_FILENAME", dir + "/logs/app.log"},
      {"TARVEN_LOGGING_ACCESS_LOG_FILENAME", dir + "/logs/access.log"},
      {"TARVEN_STORAGE_TEMP_DIR", dir + "/tmp"},
  };
}

}  // namespace tarven::testing
