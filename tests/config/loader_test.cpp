/*
 * Checks the whole path of a configuration load: default text, environment overrides, decoding
 * into the record, the required keys and the value rules. The tests pass Load a fake environment,
 * and where needed a replacement for the default text, so they depend on neither the process
 * environment nor a file; one test at the end sets real variables. Each stage that can fail has
 * its own message prefix, and the tests compare these texts to show which stage stopped the load.
 * An environment normally starts from the six required settings, because a load without them ends
 * before the rules are of interest.
 */
#include "config/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/embedded.h"
#include "config_test_env.h"

namespace tarven::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Env;
using testing::LookupIn;
using testing::RequiredEnv;
using testing::With;

// Uses the built-in defaults text with a fake environment, so variables set on the machine running
// the tests have no influence.
Result<Config> LoadWith(const Env& env) {
  return Load(LookupIn(env));
}

// Loads with the given defaults text in place of the built-in file.
Result<Config> LoadYaml(const std::string& yaml, const Env& env) {
  // The returned view points into the caller's string, captured by reference; that string lives
  // until Load has returned, so the view stays valid while it is read.
  return Load(LookupIn(env),
              [&yaml]() -> Result<std::string_view> { return std::string_view(yaml); });
}

std::string BuiltInYaml() {
  // Copies the text, so that a test can edit its own string without touching the embedded one.
  return std::string(*getEmbeddedConfig());
}

// The built-in text with one exact fragment replaced; fails the test when it is not there.
std::string BuiltInYamlWith(const std::string& from, const std::string& to) {
  std::string yaml = BuiltInYaml();
  const size_t at = yaml.find(from);
  // ASSERT_NE would need a function returning void, so the failure is recorded with EXPECT_NE and
  // the text goes back unchanged. Without this check a renamed default would leave a test running
  // on unedited text.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) yaml.replace(at, from.size(), to);
  return yaml;
}

// Spells out each default as a literal, so a changed value in the built-in file shows up here and
// has to be changed in both places.
TEST(LoadTest, BuiltInDefaultsFillEveryKey) {
  Result<Config> loaded = LoadWith(RequiredEnv());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Config& c = *loaded;

  EXPECT_EQ(c.server.address, ":3000");
  EXPECT_EQ(c.server.read_timeout, seconds(30));
  EXPECT_EQ(c.server.write_timeout, seconds(30));
  EXPECT_EQ(c.server.shutdown_timeout, seconds(30));
  EXPECT_FALSE(c.server.prefork);

  // Host, user, password and dbname come from RequiredEnv, as do the Redis address and the secret
  // key further down; the other values are defaults.
  EXPECT_EQ(c.database.host, "db.internal");
  EXPECT_EQ(c.database.port, 5432);
  EXPECT_EQ(c.database.user, "worker");
  EXPECT_EQ(c.database.password, "pw");
  EXPECT_EQ(c.database.dbname, "platform");
  EXPECT_EQ(c.database.sslmode, "disable");
  EXPECT_EQ(c.database.max_open_conns, 25);
  EXPECT_EQ(c.database.max_idle_conns, 10);
  EXPECT_EQ(c.database.conn_max_lifetime, minutes(5));

  EXPECT_EQ(c.redis.address, "redis.internal");
  EXPECT_EQ(c.redis.port, 6379);
  EXPECT_EQ(c.redis.password, "");
  EXPECT_EQ(c.redis.db, 0);
  EXPECT_EQ(c.redis.pool_size, 10);
  EXPECT_EQ(c.redis.min_idle_conns, 5);
  EXPECT_EQ(c.redis.dial_timeout, seconds(5));
  EXPECT_EQ(c.redis.read_timeout, seconds(3));
  EXPECT_EQ(c.redis.write_timeout, seconds(3));
  EXPECT_EQ(c.redis.mode, "single");
  EXPECT_EQ(c.redis.seeds, "");
  EXPECT_EQ(c.redis.failover_wait, seconds(20));
  EXPECT_EQ(c.redis.sentinel.master_name, "");
  EXPECT_EQ(c.redis.sentinel.password, "");

  EXPECT_EQ(c.storage.provider, "s3");
  EXPECT_EQ(c.storage.temp_dir, "/tmp/tarven-storage");
  EXPECT_EQ(c.storage.s3.endpoint, "");
  EXPECT_EQ(c.storage.s3.region, "");
  EXPECT_EQ(c.storage.s3.bucket, "");
  EXPECT_EQ(c.storage.s3.access_key_id, "");
  EXPECT_EQ(c.storage.s3.secret_access_key, "");
  EXPECT_FALSE(c.storage.s3.use_ssl);
  EXPECT_TRUE(c.storage.s3.path_style);
  EXPECT_EQ(c.storage.presign.upload_expires, minutes(15));
  EXPECT_EQ(c.storage.presign.download_expires, hours(24));
  EXPECT_EQ(c.storage.max_download_size, 1073741824);
  EXPECT_EQ(c.storage.s3.low_speed_limit, 1024);
  EXPECT_EQ(c.storage.s3.low_speed_time, seconds(30));

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_FALSE(c.logging.development);
  // Pointers let one loop check both log records without copying them. std::pair turns the two
  // literals into const char*, which gives both pairs the same type although the literals differ
  // in length.
  for (const auto& [rotation, file] : {std::pair{&c.logging.app_log, "/app/logs/app.log"},
                                       std::pair{&c.logging.access_log, "/app/logs/access.log"}}) {
    EXPECT_EQ(rotation->filename, file);
    EXPECT_EQ(rotation->max_size, 100);
    EXPECT_EQ(rotation->max_backups, 3);
    EXPECT_EQ(rotation->max_age, 7);
    EXPECT_TRUE(rotation->compress);
  }

  EXPECT_EQ(c.queue.concurrency, 10);
  EXPECT_EQ(c.queue.prefetch, 20);
  EXPECT_EQ(c.queue.queues,
            (std::map<std::string, int64_t>{{"critical", 6}, {"default", 3}, {"low", 1}}));
  EXPECT_EQ(c.queue.limits,
            (std::map<std::string, int64_t>{{"device:import", 2}, {"iot_card:import", 2}}));
  EXPECT_EQ(c.queue.retry_max, 5);
  EXPECT_EQ(c.queue.timeout, minutes(10));
  EXPECT_EQ(c.queue.max_payload_size, 1048576);
  EXPECT_EQ(c.queue.wait_replicas, 0);
  EXPECT_EQ(c.queue.wait_timeout, seconds(1));

  // 32 bytes is the shortest key the rules accept, so RequiredEnv sits exactly on the bound.
  EXPECT_EQ(c.jwt.secret_key, std::string(32, 'k'));
  EXPECT_EQ(c.jwt.token_duration, hours(24));
  EXPECT_EQ(c.jwt.access_token_ttl, hours(24));
  EXPECT_EQ(c.jwt.refresh_token_ttl, hours(168));

  EXPECT_FALSE(c.middleware.enable_rate_limiter);
  EXPECT_EQ(c.middleware.rate_limiter.max, 100);
  EXPECT_EQ(c.middleware.rate_limiter.expiration, minutes(1));
  EXPECT_EQ(c.middleware.rate_limiter.storage, "memory");

  EXPECT_EQ(c.sms.gateway_url, "");
  EXPECT_EQ(c.sms.username, "");
  EXPECT_EQ(c.sms.password, "");
  EXPECT_EQ(c.sms.signature, "");
  EXPECT_EQ(c.sms.timeout, seconds(10));

  EXPECT_EQ(c.default_admin.username, "");
  EXPECT_EQ(c.default_admin.password, "");
  EXPECT_EQ(c.default_admin.phone, "");

  EXPECT_FALSE(c.admin.enabled);
  EXPECT_EQ(c.admin.address, "127.0.0.1");
  EXPECT_EQ(c.admin.port, 9470);
  EXPECT_EQ(c.admin.token, "");
  EXPECT_FALSE(c.admin.read_requires_token);
  EXPECT_EQ(c.admin.threads, 4);
  EXPECT_EQ(c.admin.request_timeout, seconds(10));
  EXPECT_EQ(c.admin.backend_timeout, seconds(2));
}

// A record built in code starts from the same values as one loaded from the built-in file.
TEST(LoadTest, RecordDefaultsAreTheBuiltInDefaults) {
  Result<Config> loaded = LoadWith(RequiredEnv());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  Config c = *loaded;
  // These six were filled from the environment and are empty in a default record. They are cleared
  // before the comparison, so any remaining difference is a default that the record and the file
  // do not share.
  for (std::string* required : {&c.database.host, &c.database.user, &c.database.password,
                                &c.database.dbname, &c.redis.address, &c.jwt.secret_key}) {
    required->clear();
  }
  // Compares whole records, so a default changed in only one of the two places fails here without
  // naming the field.
  EXPECT_TRUE(c == Config{});
}

// All missing keys are collected into one message, one line each with the variable that sets it,
// instead of stopping at the first. The order is that of the key table, not alphabetical:
// database.host comes before database.dbname.
TEST(LoadTest, RequiredKeysAreReportedTogetherInTableOrder) {
  Result<Config> none = LoadWith({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "缺少必填配置项:\n"
            "  - database.host (环境变量: TARVEN_DATABASE_HOST)\n"
            "  - database.user (环境变量: TARVEN_DATABASE_USER)\n"
            "  - database.password (环境变量: TARVEN_DATABASE_PASSWORD)\n"
            "  - database.dbname (环境变量: TARVEN_DATABASE_DBNAME)\n"
            "  - redis.address (环境变量: TARVEN_REDIS_ADDRESS)\n"
            "  - jwt.secret_key (环境变量: TARVEN_JWT_SECRET_KEY)");

  // With one key missing the heading stays the same and a single line follows, without a trailing
  // line break.
  Env without_secret = RequiredEnv();
  without_secret.erase("TARVEN_JWT_SECRET_KEY");
  Result<Config> one = LoadWith(without_secret);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(),
            "缺少必填配置项:\n  - jwt.secret_key (环境变量: TARVEN_JWT_SECRET_KEY)");

  // An empty variable does not count as set.
  Result<Config> empty = LoadWith(With(RequiredEnv(), {{"TARVEN_DATABASE_USER", ""}}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "缺少必填配置项:\n  - database.user (环境变量: TARVEN_DATABASE_USER)");
}

// One load with a few variables laid over the required ones. The error is compared as a whole, so
// it has to carry its stage prefix too.
struct EnvCase {
  const char* name;
  Env overrides;
  std::string want_error;  // empty: the load succeeds
};

// Two prefixes tell the stages apart. A text that cannot be decoded, such as port "54x", fails
// while the record is being filled; a value that decodes but breaks a rule, such as port 0, fails
// in validation as "invalid configuration". The last case breaks two fields and expects
// server.prefork, which precedes jwt.token_duration in the table, whatever the order of the
// variables.
TEST(LoadTest, EnvironmentOverridesReachValidation) {
  const EnvCase cases[] = {
      {"secret key of 31 bytes",
       {{"TARVEN_JWT_SECRET_KEY", std::string(31, 's')}},
       "invalid configuration: jwt.secret_key: secret key too short (current length: 31, "
       "expected: >= 32)"},
      {"redis port 0",
       {{"TARVEN_REDIS_PORT", "0"}},
       "invalid configuration: redis.port: port number out of range (current value: 0, "
       "expected: 1-65535)"},
      {"min idle above pool size",
       {{"TARVEN_REDIS_MIN_IDLE_CONNS", "20"}},
       "invalid configuration: redis.min_idle_conns: must be 0 to pool_size (current value: 20, "
       "pool_size: 10)"},
      {"upper-case level",
       {{"TARVEN_LOGGING_LEVEL", "INFO"}},
       "invalid configuration: logging.level: invalid log level (current value: INFO, expected: "
       "debug, info, warn, error)"},
      {"server read timeout 1s",
       {{"TARVEN_SERVER_READ_TIMEOUT", "1s"}},
       "invalid configuration: server.read_timeout: duration out of range (current value: 1s, "
       "expected: 5s-300s)"},
      {"sms gateway alone",
       {{"TARVEN_SMS_GATEWAY_URL", "https://sms.example"}},
       "invalid configuration: sms.username: must be non-empty when gateway_url is configured"},
      {"sms complete with zero timeout",
       {{"TARVEN_SMS_GATEWAY_URL", "https://sms.example"},
        {"TARVEN_SMS_USERNAME", "u"},
        {"TARVEN_SMS_PASSWORD", "p"},
        {"TARVEN_SMS_SIGNATURE", "sig"},
        {"TARVEN_SMS_TIMEOUT", "0s"}},
       ""},
      {"admin token read from the environment and checked",
       {{"TARVEN_ADMIN_ENABLED", "true"}, {"TARVEN_ADMIN_TOKEN", "too-short"}},
       "invalid configuration: admin.token: token too short (current length: 9, expected: >= "
       "16)"},
      {"duration without unit",
       {{"TARVEN_QUEUE_TIMEOUT", "10"}},
       "反序列化配置失败: queue.timeout: missing unit in duration \"10\""},
      {"integer that is not one",
       {{"TARVEN_DATABASE_PORT", "54x"}},
       "反序列化配置失败: database.port: invalid integer \"54x\""},
      {"boolean that is not one",
       {{"TARVEN_STORAGE_S3_USE_SSL", "yes"}},
       "反序列化配置失败: storage.s3.use_ssl: invalid boolean \"yes\""},
      {"queue weight that is not an integer",
       {{"TARVEN_QUEUE_QUEUES_CRITICAL", "six"}},
       "反序列化配置失败: queue.queues.critical: invalid integer \"six\""},
      {"type limit without a limit",
       {{"TARVEN_QUEUE_LIMITS", "iot_card:import"}},
       "反序列化配置失败: queue.limits: invalid type limit \"iot_card:import\", expected "
       "type=limit"},
      {"no type limits at all", {{"TARVEN_QUEUE_LIMITS", ""}}, ""},
      {"first failing field in table order wins",
       {{"TARVEN_JWT_TOKEN_DURATION", "x"}, {"TARVEN_SERVER_PREFORK", "x"}},
       "反序列化配置失败: server.prefork: invalid boolean \"x\""},
  };
  for (const EnvCase& c : cases) {
    // With replaces a required setting when the override has the same name; that is how the
    // 31-byte key takes the place of the valid one.
    Result<Config> loaded = LoadWith(With(RequiredEnv(), c.overrides));
    if (c.want_error.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    } else {
      // ASSERT ends the whole test here, because error() may be read only after a failed load. A
      // wrong message is just recorded and the next case still runs.
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().message(), c.want_error) << c.name;
    }
  }
}

// Integers use the same base prefixes as DecodeInteger: 0x1538 is 4096 + 1280 + 48 + 8 = 5432, and
// "010" is octal 8. Sentinel mode is set together with a master name, since validation refuses the
// mode without one.
TEST(LoadTest, EnvironmentValuesAreDecodedIntoTheRecord) {
  Result<Config> loaded =
      LoadWith(With(RequiredEnv(), {
                                       {"TARVEN_JWT_SECRET_KEY", std::string(32, 'z')},
                                       {"TARVEN_REDIS_PORT", "6380"},
                                       {"TARVEN_DATABASE_PORT", "0x1538"},
                                       {"TARVEN_DATABASE_MAX_OPEN_CONNS", "010"},
                                       {"TARVEN_STORAGE_S3_PATH_STYLE", "F"},
                                       {"TARVEN_STORAGE_S3_USE_SSL", "1"},
                                       {"TARVEN_QUEUE_TIMEOUT", "1h30m"},
                                       {"TARVEN_SMS_TIMEOUT", "-2s"},
                                       {"TARVEN_STORAGE_PROVIDER", ""},
                                       {"TARVEN_STORAGE_S3_ACCESS_KEY_ID", "AK"},
                                       {"TARVEN_MIDDLEWARE_RATE_LIMITER_MAX", "0"},
                                       {"TARVEN_QUEUE_QUEUES_LOW", "0"},
                                       {"TARVEN_QUEUE_QUEUES_BULK", "5"},
                                       {"TARVEN_REDIS_MODE", "sentinel"},
                                       {"TARVEN_REDIS_SENTINEL_MASTER_NAME", "main"},
                                       {"TARVEN_REDIS_SEEDS", "s2:26379,s3:26379"},
                                   }));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->jwt.secret_key, std::string(32, 'z'));
  EXPECT_EQ(loaded->redis.port, 6380);
  EXPECT_EQ(loaded->redis.mode, "sentinel");
  EXPECT_EQ(loaded->redis.sentinel.master_name, "main");
  EXPECT_EQ(loaded->redis.seeds, "s2:26379,s3:26379");
  EXPECT_EQ(loaded->database.port, 5432);
  EXPECT_EQ(loaded->database.max_open_conns, 8);
  EXPECT_FALSE(loaded->storage.s3.path_style);
  EXPECT_TRUE(loaded->storage.s3.use_ssl);
  // The parts of a duration add up: 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(loaded->queue.timeout, minutes(90));
  // A negative timeout gets through because no SMS gateway is configured, and the sms rules apply
  // only with one.
  EXPECT_EQ(loaded->sms.timeout, seconds(-2));
  EXPECT_EQ(loaded->storage.provider, "s3") << "an empty variable keeps the default";
  EXPECT_EQ(loaded->storage.s3.access_key_id, "AK");
  // The 0 is decoded as given; validation, which runs as part of the load, then puts 100 in its
  // place.
  EXPECT_EQ(loaded->middleware.rate_limiter.max, 100) << "0 is replaced by the default limit";
  // Variables are looked up for the queue names in the defaults text, so TARVEN_QUEUE_QUEUES_BULK
  // has no entry to change and is ignored.
  EXPECT_EQ(loaded->queue.queues,
            (std::map<std::string, int64_t>{{"critical", 6}, {"default", 3}, {"low", 0}}))
      << "a weight can be changed to 0, but no queue can be added";
}

// A key spelled in another case in the defaults text must still fill its field, and must still
// give way to the environment variable of that field.
TEST(LoadTest, KeysMatchWithoutRegardToCase) {
  // The fragment spans two lines, so the section name and the key inside it change case together;
  // the new port shows that the edited line was the one read.
  const std::string yaml =
      BuiltInYamlWith("server:\n  address: \":3000\"", "Server:\n  ADDRESS: \":4000\"");
  Result<Config> from_file = LoadYaml(yaml, RequiredEnv());
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_EQ(from_file->server.address, ":4000");

  Result<Config> from_env =
      LoadYaml(yaml, With(RequiredEnv(), {{"TARVEN_SERVER_ADDRESS", ":5000"}}));
  ASSERT_TRUE(from_env.ok()) << from_env.error().message();
  EXPECT_EQ(from_env->server.address, ":5000");
}

// Separates fixed fields from map entries. A fixed field has its variable read even if the
// defaults text has no such key, while a queue weight exists only if the text names that queue.
TEST(LoadTest, BoundKeysAreReadEvenWhenTheFileLacksThem) {
  std::string yaml = BuiltInYamlWith("  prefork: false\n", "");
  const size_t low = yaml.find("    low: 1\n");
  // erase throws std::out_of_range when given npos, so a missing line has to stop the test first.
  ASSERT_NE(low, std::string::npos);
  yaml.erase(low, std::string("    low: 1\n").size());

  Result<Config> without_env = LoadYaml(yaml, RequiredEnv());
  ASSERT_TRUE(without_env.ok()) << without_env.error().message();
  // A key found in neither place leaves the field at the record's own default, and the load still
  // succeeds.
  EXPECT_FALSE(without_env->server.prefork);

  Result<Config> loaded = LoadYaml(yaml, With(RequiredEnv(), {{"TARVEN_SERVER_PREFORK", "true"},
                                                              {"TARVEN_QUEUE_QUEUES_LOW", "4"}}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->server.prefork);
  EXPECT_FALSE(loaded->queue.queues.contains("low")) << "map entries are not bound";
}

// A failure to get the text and a failure to understand it have different prefixes; the first one
// also passes on the source's own message, here "gone".
TEST(LoadTest, ReadAndParseFailuresAreWrapped) {
  Result<Config> unreadable =
      Load(LookupIn(RequiredEnv()), []() -> Result<std::string_view> { return Error("gone"); });
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "读取嵌入配置失败: gone");

  // Three ways to be unusable: text that is not YAML, a list where the top level must be a map,
  // and valid YAML whose queue weights are a list instead of a map.
  for (const std::string yaml : {"server: [unclosed", "- a\n- b\n", "queue:\n  queues: [1, 2]\n"}) {
    Result<Config> broken = LoadYaml(yaml, RequiredEnv());
    ASSERT_FALSE(broken.ok()) << yaml;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(broken.error().message().rfind("解析嵌入配置失败: ", 0), 0u)
        << broken.error().message();
  }
}

// Load() without arguments reads the variables of the process, which the other tests replace with
// a map. The database index 7 differs from the default 0, so it can only have come from there.
TEST(LoadTest, ReadsTheProcessEnvironment) {
  const Env env = With(RequiredEnv(), {{"TARVEN_REDIS_DB", "7"}});
  // The last argument makes setenv overwrite a value that is already present.
  for (const auto& [name, value] : env)
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  Result<Config> loaded = Load();
  // The variables are removed before the assertions, since a failed ASSERT returns at once and
  // would leave them set for later tests in the same process.
  for (const auto& [name, value] : env)
    ::unsetenv(name.c_str());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->redis.db, 7);
  EXPECT_EQ(loaded->database.host, "db.internal");
}

}  // namespace
}  // namespace tarven::config
