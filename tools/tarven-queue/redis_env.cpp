/*
 * Builds the Redis connection options from variables read through an EnvLookup, so the source of
 * the variables can be swapped. Host, port and database go through NonEmpty, which makes an empty
 * variable fall back or fail just as an unset one does. The first bad variable ends the work with
 * an error.
 */
#include "redis_env.h"

#include <cstdlib>

#include "config/decode.h"

namespace tarven::queue_cli {
namespace {

std::optional<std::string> NonEmpty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The variable as an integer in [low, high], or `fallback` when unset.
Result<int64_t> IntegerVariable(const EnvLookup& env, const std::string& name, int64_t low,
                                int64_t high, int64_t fallback) {
  const std::optional<std::string> text = NonEmpty(env, name);
  if (!text) return fallback;
  Result<int64_t> value = config::DecodeInteger(*text);
  if (!value) return Error::Wrap(name, value.error());
  // The range applies to the decoded number, so 0x10 as the database is compared as 16 and refused
  // for being above 15.
  if (*value < low || *value > high) {
    return Error(name + ": out of range " + std::to_string(*value) + " (expected " +
                 std::to_string(low) + "-" + std::to_string(high) + ")");
  }
  return value;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied because a later change to the environment may overwrite what getenv points to.
  return std::string(value);
}

Result<redis::Options> RedisOptionsFromEnv(const EnvLookup& env) {
  const std::optional<std::string> host = NonEmpty(env, "TARVEN_REDIS_ADDRESS");
  if (!host) return Error("TARVEN_REDIS_ADDRESS is not set (the Redis host name or IP address)");
  Result<int64_t> port = IntegerVariable(env, "TARVEN_REDIS_PORT", 1, 65535, 6379);
  if (!port) return port.error();
  Result<int64_t> db = IntegerVariable(env, "TARVEN_REDIS_DB", 0, 15, 0);
  if (!db) return db.error();
  redis::Options options;
  // Host "cache" with the port unset gives "cache:6379".
  options.address = *host + ":" + std::to_string(*port);
  options.password = env("TARVEN_REDIS_PASSWORD").value_or("");
  options.db = *db;
  options.pool_size = 2;
  return options;
}

}  // namespace tarven::queue_cli
