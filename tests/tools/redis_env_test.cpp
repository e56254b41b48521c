/*
 * Checks how RedisOptionsFromEnv turns environment variables into Redis options, without a server
 * and without touching the process environment. Each test passes a map wrapped by Env as the
 * lookup, then compares the resulting fields or the exact error message. The accepted cases cover
 * defaults, number formats and the cluster and sentinel modes; the refused ones are rows of a
 * table.
 */
#include "redis_env.h"

#include <gtest/gtest.h>

#include <map>

namespace tarven::queue_cli {
namespace {

// The returned function owns the map, so it stays valid after the temporary argument is gone. An
// absent name gives nullopt while a variable set to "" gives an empty string, which lets the tests
// tell the two apart.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RedisEnvTest, BuildsTheConnectionFromTheFourVariables) {
  // With the address alone, the port falls back to 6379, the database to 0 and the password to
  // empty.
  auto defaults = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "redis.local"}}));
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->address, "redis.local:6379");
  EXPECT_EQ(defaults->password, "");
  EXPECT_EQ(defaults->db, 0);

  // Integers may carry a base prefix: 0x1A0B is 4096 + 2560 + 11 = 6667, and the leading zero
  // makes 017 octal, 8 + 7 = 15, the highest database accepted.
  auto all = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "10.0.0.5"},
                                      {"TARVEN_REDIS_PORT", "0x1A0B"},
                                      {"TARVEN_REDIS_PASSWORD", "s3cret"},
                                      {"TARVEN_REDIS_DB", "017"}}));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->address, "10.0.0.5:6667");
  EXPECT_EQ(all->password, "s3cret");
  EXPECT_EQ(all->db, 15);
}

TEST(RedisEnvTest, ReadsTheClusterAndSentinelSettings) {
  auto single = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "h"}}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->mode, redis::Mode::kSingle);
  EXPECT_TRUE(single->seeds.empty());

  // The blank after the comma must not end up in the second seed, and the first node stays in
  // address without being repeated in seeds.
  auto cluster = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "n1"},
                                          {"TARVEN_REDIS_PORT", "7000"},
                                          {"TARVEN_REDIS_MODE", "cluster"},
                                          {"TARVEN_REDIS_SEEDS", "n2:7000, n3:7000"},
                                          {"TARVEN_REDIS_FAILOVER_WAIT", "5s"}}));
  ASSERT_TRUE(cluster) << cluster.error().message();
  EXPECT_EQ(cluster->mode, redis::Mode::kCluster);
  EXPECT_EQ(cluster->address, "n1:7000");
  EXPECT_EQ(cluster->seeds, (std::vector<std::string>{"n2:7000", "n3:7000"}));
  EXPECT_EQ(cluster->failover_wait, std::chrono::seconds(5));

  // The sentinel password has a field of its own, apart from the password of the Redis server.
  auto sentinel = RedisOptionsFromEnv(Env({{"TARVEN_REDIS_ADDRESS", "s1"},
                                           {"TARVEN_REDIS_PORT", "26379"},
                                           {"TARVEN_REDIS_MODE", "sentinel"},
                                           {"TARVEN_REDIS_SENTINEL_MASTER_NAME", "main"},
                                           {"TARVEN_REDIS_SENTINEL_PASSWORD", "sp"}}));
  ASSERT_TRUE(sentinel) << sentinel.error().message();
  EXPECT_EQ(sentinel->mode, redis::Mode::kSentinel);
  EXPECT_EQ(sentinel->sentinel_master, "main");
  EXPECT_EQ(sentinel->sentinel_password, "sp");
}

TEST(RedisEnvTest, RefusesMissingAndBadValues) {
  // Every row but the first two sets a usable address, so that the row's own fault is the one
  // reported. An unset and an empty address give the same message. 089 fails because the leading
  // zero means octal, which has no digits 8 or 9. 65536 and 16 lie one past their ranges, and
  // database 1 is within 0-15 but refused in cluster mode.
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
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_MODE", "ring"}},
       "TARVEN_REDIS_MODE: ring is not single, cluster or sentinel"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_SEEDS", "a:1,b"}},
       "TARVEN_REDIS_SEEDS: invalid address \"b\", expected host:port"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_MODE", "sentinel"}},
       "TARVEN_REDIS_SENTINEL_MASTER_NAME is not set (needed in sentinel mode)"},
      {{{"TARVEN_REDIS_ADDRESS", "h"}, {"TARVEN_REDIS_MODE", "cluster"}, {"TARVEN_REDIS_DB", "1"}},
       "TARVEN_REDIS_DB: a cluster has database 0 only"},
  };
  for (const auto& c : cases) {
    auto options = RedisOptionsFromEnv(Env(c.vars));
    // Stops here if the options were accepted, as there would be no error to read below.
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarven::queue_cli
