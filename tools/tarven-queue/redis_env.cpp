/*
 * Builds the Redis options of the tool from environment variables, read through an EnvLookup so
 * that a caller can supply values from elsewhere than the process. RedisOptionsFromEnv fills in
 * address, password and database, then hands the options to TopologyFromEnv for the mode, seeds
 * and sentinel settings. The database must be set before that call, because the cluster check
 * reads it. The first variable that fails ends the reading with an error.
 */
#include "redis_env.h"

#include <cstdlib>

#include "common/duration.h"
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
  // The fallback is returned as it is, without the range check below.
  if (!text) return fallback;
  Result<int64_t> value = config::DecodeInteger(*text);
  if (!value) return Error::Wrap(name, value.error());
  // Both ends are allowed: port 65535 passes, while 65536 fails with "out of range 65536 (expected
  // 1-65535)".
  if (*value < low || *value > high) {
    return Error(name + ": out of range " + std::to_string(*value) + " (expected " +
                 std::to_string(low) + "-" + std::to_string(high) + ")");
  }
  return value;
}

// The mode, the seeds, the failover wait and the sentinel settings, as the worker reads them.
Status TopologyFromEnv(const EnvLookup& env, redis::Options& options) {
  const std::string mode = NonEmpty(env, "TARVEN_REDIS_MODE").value_or("single");
  const std::optional<redis::Mode> named = redis::ModeNamed(mode);
  if (!named) {
    return Error("TARVEN_REDIS_MODE: " + mode + " is not single, cluster or sentinel");
  }
  options.mode = *named;
  Result<std::vector<std::string>> seeds =
      config::DecodeAddressList(NonEmpty(env, "TARVEN_REDIS_SEEDS").value_or(""));
  if (!seeds) return Error::Wrap("TARVEN_REDIS_SEEDS", seeds.error());
  options.seeds = std::move(*seeds);
  // When the variable is unset, failover_wait keeps the default of redis::Options.
  if (auto wait = NonEmpty(env, "TARVEN_REDIS_FAILOVER_WAIT")) {
    Result<std::chrono::nanoseconds> parsed = ParseDuration(*wait);
    if (!parsed) return Error::Wrap("TARVEN_REDIS_FAILOVER_WAIT", parsed.error());
    options.failover_wait = *parsed;
  }
  options.sentinel_master = NonEmpty(env, "TARVEN_REDIS_SENTINEL_MASTER_NAME").value_or("");
  options.sentinel_password = env("TARVEN_REDIS_SENTINEL_PASSWORD").value_or("");
  if (options.mode == redis::Mode::kSentinel && options.sentinel_master.empty()) {
    return Error("TARVEN_REDIS_SENTINEL_MASTER_NAME is not set (needed in sentinel mode)");
  }
  // Refused here so that a setting such as database 3 is reported by variable name before a client
  // is created.
  if (options.mode == redis::Mode::kCluster && options.db != 0) {
    return Error("TARVEN_REDIS_DB: a cluster has database 0 only");
  }
  return Ok();
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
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
  // Host "cache" with the default port gives "cache:6379".
  options.address = *host + ":" + std::to_string(*port);
  options.password = env("TARVEN_REDIS_PASSWORD").value_or("");
  options.db = *db;
  options.pool_size = 2;
  if (Status s = TopologyFromEnv(env, options); !s.ok()) return s.error();
  return options;
}

}  // namespace tarven::queue_cli
