/*
 * Checks how Redis connection options are built from environment variables. The variables come
 * from a map behind a lookup function, so the tests neither read nor change the real environment.
 * One test covers defaults and accepted number formats, the other the exact message for each
 * refused value.
 */
#include "redis_env.h"

#include <gtest/gtest.h>

#include <map>

namespace tarven::queue_cli {
namespace {

// The returned function owns its copy of the map, so it stays usable after the temporary passed in
// is gone. An absent name gives nullopt, which differs from a variable set to an empty string.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RedisEnvTest, BuildsTheConnectionFromTheFourVariables) {
  auto defaults = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "redis.local"}}));
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->address, "redis.local:6379");
  EXPECT_EQ(defaults->password, "");
  EXPECT_EQ(defaults->db, 0);

  // Numbers may carry a C-style base prefix: 0x1A0B is 6667, and the leading zero makes 017 octal,
  // which is 15, the highest database accepted.
  auto all = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "10.0.0.5"},
                                      {"TARVEN_REDIS_PORT", "0x1A0B"},
                                      {"TARVEN_REDIS_PASSWORD", "s3cret"},
                                      {"TARVEN_REDIS_DB", "017"}}));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->address, "10.0.0.5:6667");
  EXPECT_EQ(all->password, "s3cret");
  EXPECT_EQ(all->db, 15);
}

TEST(RedisEnvTest, RefusesMissingAndBadValues) {
  // An empty address counts as unset. "089" fails because its leading zero selects octal, where 8
  // and 9 are not digits; 65536, 16 and -1 lie just outside their ranges.
  const struct {
    std::map<std::string, std::string> vars;
    std::string error;
  } cases[] = {
      {{}, "TARVEN_REDIS_ADDRESS is not set (the Redis host name or IP address)"},
      {{{"TARVEN_REDIS_ADDRESS", ""}},
       "TARVEN_REDIS_ADDRESS is not set (the Redis host name or IP address)"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_PORT", "63x"}},
       "TARVEN_REDIS_PORT: invalid integer \"63x\""},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_PORT", "089"}},
       "TARVEN_REDIS_PORT: invalid integer \"089\""},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_PORT", "65536"}},
       "TARVEN_REDIS_PORT: out of range 65536 (expected 1-65535)"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_DB", "16"}},
       "TARVEN_REDIS_DB: out of range 16 (expected 0-15)"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_DB", "-1"}},
       "TARVEN_REDIS_DB: out of range -1 (expected 0-15)"},
  };
  for (const auto& c : cases) {
    auto options = RedisOptionsFromEnv(Env(c.vars));
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarven::queue_cli
