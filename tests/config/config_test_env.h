// A fake environment for configuration tests, and the variables every valid load needs.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/key_tree.h"

namespace tarven::config::testing {

using Env = std::map<std::string, std::string>;

inline EnvLookup LookupIn(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// The six required settings, with a secret key of exactly 32 bytes.
inline Env RequiredEnv() {
  return {
      {"TARVEN_DATABASE_HOST", "db.internal"},    {"TARVEN_DATABASE_USER", "worker"},
      {"TARVEN_DATABASE_PASSWORD", "pw"},         {"TARVEN_DATABASE_DBNAME", "platform"},
      {"TARVEN_REDIS_ADDRESS", "redis.internal"}, {"TARVEN_JWT_SECRET_KEY", std::string(32, 'k')},
  };
}

inline Env With(Env env, const Env& overrides) {
  for (const auto& [name, value] : overrides)
    env[name] = value;
  return env;
}

}  // namespace tarven::config::testing
