// The Redis connection of the tool, from the same environment variables as the worker:
// TARVEN_REDIS_ADDRESS (host, required), TARVEN_REDIS_PORT (6379), TARVEN_REDIS_PASSWORD,
// TARVEN_REDIS_DB (0), and for a cluster or sentinels TARVEN_REDIS_MODE (single),
// TARVEN_REDIS_SEEDS, TARVEN_REDIS_FAILOVER_WAIT (20s), TARVEN_REDIS_SENTINEL_MASTER_NAME and
// TARVEN_REDIS_SENTINEL_PASSWORD. Integers are decimal, "0x" hexadecimal or leading-"0" octal. An
// empty variable counts as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "redis/client.h"

namespace tarven::queue_cli {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

Result<redis::Options> RedisOptionsFromEnv(const EnvLookup& env);

}  // namespace tarven::queue_cli
