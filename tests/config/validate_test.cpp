/*
 * Checks the rules that a filled configuration record must pass, by breaking a valid record one
 * small change at a time. Each table row holds a change and the exact message expected, and
 * CheckCases applies the row to a fresh record and runs Validate on it. Validate stops at the
 * first violated rule, so a row that breaks two rules shows their order. It can also alter the
 * record, as the rate limit test shows. The check for required keys is a separate call with its
 * own test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/loader.h"
#include "config_test_env.h"

namespace tarven::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The built-in defaults with the required values set: a record that passes every rule.
Config ValidConfig() {
  // Goes through a real load, so the starting values are the built-in defaults and have already
  // passed validation once.
  Result<Config> loaded = Load(testing::LookupIn(testing::RequiredEnv()));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  // Dereferencing a failed Result is avoided by returning a default record; the EXPECT above has
  // already marked the test as failed.
  return loaded.ok() ? *loaded : Config{};
}

// The change edits the record in place, after the valid values are set and before Validate runs.
struct RuleCase {
  const char* name;
  std::function<void(Config&)> change;
  std::string want_error;  // empty: accepted
};

// Shared by the rule messages, so the rows list only the key and the reason.
constexpr const char* kPrefix = "invalid configuration: ";

// Returns void because ASSERT_FALSE needs that. When a row that should fail is accepted, the
// assertion leaves this function and the remaining rows of the table are not run; a wrong message
// only marks the test as failed and the loop goes on.
void CheckCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    // Loaded anew for each row, so that neither an earlier change nor a value replaced by Validate
    // reaches the next one.
    Config config = ValidConfig();
    c.change(config);
    Status status = config.Validate();
    if (c.want_error.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), kPrefix + c.want_error) << c.name;
    }
  }
}

// For sizes and speeds the lower bound is 0 itself, so -1 is the first refused value. The replica
// wait differs: its timeout must lie within 10ms-60s even while wait_replicas is at its default of
// 0, which is why clearing the timeout alone fails.
TEST(ValidateTest, SizeAndSpeedLimitsAreZeroOrMore) {
  CheckCases({
      {"limits off",
       [](Config& c) {
         // All four are cleared in one row, which shows that no rule ties one of them to another
         // being set.
         c.storage.max_download_size = 0;
         c.storage.s3.low_speed_limit = 0;
         c.storage.s3.low_speed_time = {};
         c.queue.max_payload_size = 0;
       },
       ""},
      {"download size negative", [](Config& c) { c.storage.max_download_size = -1; },
       "storage.max_download_size: size out of range (current value: -1, expected: >= 0)"},
      {"speed negative", [](Config& c) { c.storage.s3.low_speed_limit = -5; },
       "storage.s3.low_speed_limit: speed out of range (current value: -5, expected: >= 0)"},
      {"speed time negative", [](Config& c) { c.storage.s3.low_speed_time = -seconds(1); },
       "storage.s3.low_speed_time: duration out of range (current value: -1s, expected: >= 0s)"},
      {"payload size negative", [](Config& c) { c.queue.max_payload_size = -1; },
       "queue.max_payload_size: size out of range (current value: -1, expected: >= 0)"},
      {"two replicas within 10 ms",
       [](Config& c) {
         c.queue.wait_replicas = 2;
         // Exactly the lower bound, which is inclusive.
         c.queue.wait_timeout = milliseconds(10);
       },
       ""},
      {"replicas negative", [](Config& c) { c.queue.wait_replicas = -1; },
       "queue.wait_replicas: replica count out of range (current value: -1, expected: 0-16)"},
      {"wait for ever", [](Config& c) { c.queue.wait_timeout = {}; },
       "queue.wait_timeout: duration out of range (current value: 0s, expected: 10ms-60s)"},
  });
}

// Bounds are inclusive, so 5s and 300s pass while 4999 ms fails by a single millisecond. Messages
// print durations in mixed units, so 301 seconds reads 5m1s. The upper bound of min_idle_conns is
// the current pool_size: 10 passes with a pool of 10. With pool_size 0 the default of 5 idle
// connections is too high as well, yet the pool size is reported, because it is checked first.
TEST(ValidateTest, ServerAndRedisRules) {
  CheckCases({
      {"address empty", [](Config& c) { c.server.address.clear(); },
       "server.address: must be non-empty (current value: empty)"},
      {"read timeout lower bound", [](Config& c) { c.server.read_timeout = seconds(5); }, ""},
      {"read timeout upper bound", [](Config& c) { c.server.read_timeout = seconds(300); }, ""},
      {"read timeout below", [](Config& c) { c.server.read_timeout = milliseconds(4999); },
       "server.read_timeout: duration out of range (current value: 4.999s, expected: 5s-300s)"},
      {"write timeout above", [](Config& c) { c.server.write_timeout = seconds(301); },
       "server.write_timeout: duration out of range (current value: 5m1s, expected: 5s-300s)"},
      {"shutdown timeout below", [](Config& c) { c.server.shutdown_timeout = milliseconds(500); },
       "server.shutdown_timeout: duration out of range (current value: 500ms, expected: "
       "10s-120s)"},
      {"shutdown timeout zero", [](Config& c) { c.server.shutdown_timeout = {}; },
       "server.shutdown_timeout: duration out of range (current value: 0s, expected: 10s-120s)"},
      {"redis address empty", [](Config& c) { c.redis.address.clear(); },
       "redis.address: must be non-empty (current value: empty)"},
      {"port upper bound", [](Config& c) { c.redis.port = 65535; }, ""},
      {"port above", [](Config& c) { c.redis.port = 65536; },
       "redis.port: port number out of range (current value: 65536, expected: 1-65535)"},
      {"db 15", [](Config& c) { c.redis.db = 15; }, ""},
      {"db 16", [](Config& c) { c.redis.db = 16; },
       "redis.db: database number out of range (current value: 16, expected: 0-15)"},
      {"db negative", [](Config& c) { c.redis.db = -1; },
       "redis.db: database number out of range (current value: -1, expected: 0-15)"},
      {"pool size 0", [](Config& c) { c.redis.pool_size = 0; },
       "redis.pool_size: pool size out of range (current value: 0, expected: 1-1000)"},
      {"pool size 1001", [](Config& c) { c.redis.pool_size = 1001; },
       "redis.pool_size: pool size out of range (current value: 1001, expected: 1-1000)"},
      {"min idle equal to pool size", [](Config& c) { c.redis.min_idle_conns = 10; }, ""},
      {"min idle 0", [](Config& c) { c.redis.min_idle_conns = 0; }, ""},
      {"min idle negative", [](Config& c) { c.redis.min_idle_conns = -1; },
       "redis.min_idle_conns: must be 0 to pool_size (current value: -1, pool_size: 10)"},
  });
}

// Mode names are compared with case, so "Cluster" is unknown. The seed list is checked in single
// mode too: the rows with a bad seed leave the mode at its default and still fail.
TEST(ValidateTest, RedisModeRules) {
  CheckCases({
      {"cluster with seeds",
       [](Config& c) {
         c.redis.mode = "cluster";
         // Spaces around an entry are allowed, as in DecodeAddressList.
         c.redis.seeds = " 10.0.0.2:7000 , node3:7001";
       },
       ""},
      {"sentinel with a master name",
       [](Config& c) {
         c.redis.mode = "sentinel";
         c.redis.sentinel.master_name = "main";
       },
       ""},
      {"failover wait zero", [](Config& c) { c.redis.failover_wait = {}; }, ""},
      {"unknown mode", [](Config& c) { c.redis.mode = "Cluster"; },
       "redis.mode: invalid mode (current value: Cluster, expected: single, cluster or sentinel)"},
      {"seed without port", [](Config& c) { c.redis.seeds = "10.0.0.2:7000, node3"; },
       "redis.seeds: invalid address \"node3\", expected host:port"},
      {"seed port 0", [](Config& c) { c.redis.seeds = "node3:0"; },
       "redis.seeds: invalid address \"node3:0\", expected host:port"},
      {"cluster with a database",
       [](Config& c) {
         c.redis.mode = "cluster";
         // 2 is within 0-15, so the general range rule lets it pass and only the cluster rule can
         // refuse it.
         c.redis.db = 2;
       },
       "redis.db: must be 0 in cluster mode (current value: 2)"},
      {"sentinel without a master name", [](Config& c) { c.redis.mode = "sentinel"; },
       "redis.sentinel.master_name: must be non-empty in sentinel mode"},
      {"failover wait negative", [](Config& c) { c.redis.failover_wait = -seconds(1); },
       "redis.failover_wait: duration out of range (current value: -1s, expected: >= 0s)"},
  });
}

// Level and storage names must match in lower case. An empty storage type is accepted, but an
// empty level is not, and its message then shows nothing after "current value:". Log sizes run
// from 1 to 1000, so 0 is an error here, unlike a rate limit of 0, which is replaced.
TEST(ValidateTest, LoggingAndMiddlewareRules) {
  CheckCases({
      {"level debug", [](Config& c) { c.logging.level = "debug"; }, ""},
      {"level warn", [](Config& c) { c.logging.level = "warn"; }, ""},
      {"level error", [](Config& c) { c.logging.level = "error"; }, ""},
      {"level empty", [](Config& c) { c.logging.level.clear(); },
       "logging.level: invalid log level (current value: , expected: debug, info, warn, error)"},
      {"level fatal", [](Config& c) { c.logging.level = "fatal"; },
       "logging.level: invalid log level (current value: fatal, expected: debug, info, warn, "
       "error)"},
      {"app log file empty", [](Config& c) { c.logging.app_log.filename.clear(); },
       "logging.app_log.filename: must be non-empty valid file path"},
      {"access log file empty", [](Config& c) { c.logging.access_log.filename.clear(); },
       "logging.access_log.filename: must be non-empty valid file path"},
      {"app log size 1000", [](Config& c) { c.logging.app_log.max_size = 1000; }, ""},
      {"app log size 0", [](Config& c) { c.logging.app_log.max_size = 0; },
       "logging.app_log.max_size: size out of range (current value: 0, expected: 1-1000 MB)"},
      {"access log size 1001", [](Config& c) { c.logging.access_log.max_size = 1001; },
       "logging.access_log.max_size: size out of range (current value: 1001, expected: 1-1000 "
       "MB)"},
      {"rate limit 10000", [](Config& c) { c.middleware.rate_limiter.max = 10000; }, ""},
      {"rate limit 10001", [](Config& c) { c.middleware.rate_limiter.max = 10001; },
       "middleware.rate_limiter.max: request limit out of range (current value: 10001, expected: "
       "1-10000)"},
      {"rate storage redis", [](Config& c) { c.middleware.rate_limiter.storage = "redis"; }, ""},
      {"rate storage empty", [](Config& c) { c.middleware.rate_limiter.storage.clear(); }, ""},
      {"rate storage Memory", [](Config& c) { c.middleware.rate_limiter.storage = "Memory"; },
       "middleware.rate_limiter.storage: invalid storage type (current value: Memory, expected: "
       "memory or redis)"},
  });
}

// Fills the gateway address and the three texts that become mandatory with it. The timeout keeps
// its default of 10s, inside the 5s-60s range, so a row can break one field and get the message
// for that field.
void ConfigureGateway(Config& c) {
  c.sms.gateway_url = "https://sms.example";
  c.sms.username = "u";
  c.sms.password = "p";
  c.sms.signature = "sig";
}

// Without a gateway address the sms fields are not looked at, so a timeout of one hour passes. The
// key length counts bytes, not characters: ten Chinese characters of 3 bytes each make 30, which
// is under 32. An empty key passes here because ValidateRequired is what reports it.
TEST(ValidateTest, SmsAndJwtRules) {
  CheckCases({
      {"no gateway, nothing else checked", [](Config& c) { c.sms.timeout = hours(1); }, ""},
      {"gateway complete", ConfigureGateway, ""},
      {"gateway without password",
       [](Config& c) {
         ConfigureGateway(c);
         c.sms.password.clear();
       },
       "sms.password: must be non-empty when gateway_url is configured"},
      {"gateway without signature",
       [](Config& c) {
         ConfigureGateway(c);
         c.sms.signature.clear();
       },
       "sms.signature: must be non-empty when gateway_url is configured"},
      {"gateway timeout 61s",
       [](Config& c) {
         ConfigureGateway(c);
         // One second above the upper bound; 60s plus 1s prints as 1m1s.
         c.sms.timeout = seconds(61);
       },
       "sms.timeout: duration out of range (current value: 1m1s, expected: 5s-60s)"},
      {"gateway timeout 4s",
       [](Config& c) {
         ConfigureGateway(c);
         c.sms.timeout = seconds(4);
       },
       "sms.timeout: duration out of range (current value: 4s, expected: 5s-60s)"},
      {"gateway timeout negative",
       [](Config& c) {
         ConfigureGateway(c);
         // The range applies to timeouts above zero only. 4s is refused, while -1s is accepted, as
         // is 0s in the loader tests.
         c.sms.timeout = seconds(-1);
       },
       ""},
      {"secret key empty", [](Config& c) { c.jwt.secret_key.clear(); }, ""},
      {"secret key counted in bytes", [](Config& c) { c.jwt.secret_key = "密钥密钥密钥密钥密钥"; },
       "jwt.secret_key: secret key too short (current length: 30, expected: >= 32)"},
      {"token duration 720h", [](Config& c) { c.jwt.token_duration = hours(720); }, ""},
      {"token duration 721h", [](Config& c) { c.jwt.token_duration = hours(721); },
       "jwt.token_duration: duration out of range (current value: 721h0m0s, expected: 1h-720h)"},
      {"access ttl 59m", [](Config& c) { c.jwt.access_token_ttl = minutes(59); },
       "jwt.access_token_ttl: duration out of range (current value: 59m0s, expected: 1h-168h)"},
      {"access ttl 169h", [](Config& c) { c.jwt.access_token_ttl = hours(169); },
       "jwt.access_token_ttl: duration out of range (current value: 169h0m0s, expected: "
       "1h-168h)"},
      {"refresh ttl 23h", [](Config& c) { c.jwt.refresh_token_ttl = hours(23); },
       "jwt.refresh_token_ttl: duration out of range (current value: 23h0m0s, expected: "
       "24h-720h)"},
  });
}

// The endpoint's rules apply only while it is enabled.
TEST(ValidateTest, AdminRulesWhenEnabled) {
  // Turns a change of the admin section into a change of the whole record and switches the
  // endpoint on first. The inner lambda captures the function by value because it is called after
  // this one has returned.
  auto enabled = [](std::function<void(AdminConfig&)> change) {
    return [change](Config& c) {
      c.admin.enabled = true;
      change(c.admin);
    };
  };
  // The address must be a plain IPv4 address, with neither a host name nor a port. A token may be
  // absent, but one that is set needs at least 16 bytes, and read_requires_token makes it
  // mandatory.
  CheckCases({
      {"defaults enabled", enabled([](AdminConfig&) {}), ""},
      {"disabled with bad values",
       [](Config& c) {
         // A host name, port 0 and a token demanded but not set would each be refused with the
         // endpoint on; together they pass while it is off.
         c.admin.address = "localhost";
         c.admin.port = 0;
         c.admin.read_requires_token = true;
       },
       ""},
      {"host name", enabled([](AdminConfig& a) { a.address = "localhost"; }),
       "admin.address: must be an IPv4 address (current value: localhost)"},
      {"address with port", enabled([](AdminConfig& a) { a.address = "127.0.0.1:9470"; }),
       "admin.address: must be an IPv4 address (current value: 127.0.0.1:9470)"},
      {"all interfaces", enabled([](AdminConfig& a) { a.address = "0.0.0.0"; }), ""},
      {"port zero", enabled([](AdminConfig& a) { a.port = 0; }),
       "admin.port: port number out of range (current value: 0, expected: 1-65535)"},
      {"token of 15 bytes", enabled([](AdminConfig& a) { a.token = std::string(15, 'x'); }),
       "admin.token: token too short (current length: 15, expected: >= 16)"},
      {"token of 16 bytes", enabled([](AdminConfig& a) { a.token = std::string(16, 'x'); }), ""},
      {"reading needs a token that is not set",
       enabled([](AdminConfig& a) { a.read_requires_token = true; }),
       "admin.token: must be non-empty when read_requires_token is set"},
      {"no threads", enabled([](AdminConfig& a) { a.threads = 0; }),
       "admin.threads: thread count out of range (current value: 0, expected: 1-64)"},
      {"request timeout 500ms",
       enabled([](AdminConfig& a) { a.request_timeout = milliseconds(500); }),
       "admin.request_timeout: duration out of range (current value: 500ms, expected: 1s-300s)"},
      {"backend timeout 31s", enabled([](AdminConfig& a) { a.backend_timeout = seconds(31); }),
       "admin.backend_timeout: duration out of range (current value: 31s, expected: 100ms-30s)"},
  });
}

// Each row breaks two rules and expects only the earlier one. The expected order is server, redis,
// logging, sms, jwt as far as the rows reach, so moving a check in Validate can change which
// message a user sees.
TEST(ValidateTest, FirstViolatedRuleInOrderIsReported) {
  CheckCases({
      {"server before redis",
       [](Config& c) {
         // The Redis port is broken first and the server timeout second, so the order of the
         // assignments does not decide the result.
         c.redis.port = 0;
         c.server.shutdown_timeout = {};
       },
       "server.shutdown_timeout: duration out of range (current value: 0s, expected: 10s-120s)"},
      {"redis port before pool size",
       [](Config& c) {
         c.redis.pool_size = 0;
         c.redis.port = 0;
       },
       "redis.port: port number out of range (current value: 0, expected: 1-65535)"},
      {"file names before sizes",
       [](Config& c) {
         // File names of both logs are checked before the size of either, so the empty access log
         // name wins over the bad app log size.
         c.logging.app_log.max_size = 0;
         c.logging.access_log.filename.clear();
       },
       "logging.access_log.filename: must be non-empty valid file path"},
      {"sms before jwt",
       [](Config& c) {
         c.jwt.secret_key = "short";
         // The gateway address alone leaves the user name empty, which is the first of the sms
         // rules to fail.
         c.sms.gateway_url = "https://sms.example";
       },
       "sms.username: must be non-empty when gateway_url is configured"},
      {"secret key before token durations",
       [](Config& c) {
         // {} is a zero duration, below the 24h minimum, but the key length is checked before the
         // token durations.
         c.jwt.refresh_token_ttl = {};
         c.jwt.secret_key = "short";
       },
       "jwt.secret_key: secret key too short (current length: 5, expected: >= 32)"},
  });
}

// Validate writes to the record here: a limit of 0 or less counts as not set and becomes 100. Code
// that reads the limit must therefore do so after validation. Only the upper bound of 10000 can
// produce an error.
TEST(ValidateTest, RateLimitOfZeroOrLessBecomesTheDefault) {
  for (int64_t unset : {int64_t{0}, int64_t{-5}}) {
    Config config = ValidConfig();
    config.middleware.rate_limiter.max = unset;
    ASSERT_TRUE(config.Validate().ok()) << unset;
    EXPECT_EQ(config.middleware.rate_limiter.max, 100);
  }
}

// Looks only for emptiness in the six required keys and applies no ranges or other rules. Of the
// fields cleared here only the password is required, so the message has one line.
TEST(ValidateRequiredTest, ChecksOnlyTheSixKeys) {
  Config config = ValidConfig();
  config.database.password.clear();
  config.sms.gateway_url.clear();
  // Validate would refuse this empty address, which shows that the two checks are independent of
  // each other.
  config.server.address.clear();  // empty, but not a required key
  Status status = config.ValidateRequired();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "缺少必填配置项:\n  - database.password (环境变量: TARVEN_DATABASE_PASSWORD)");
  // The untouched record passes, so the failure above comes from the cleared password.
  EXPECT_TRUE(ValidConfig().ValidateRequired().ok());
}

}  // namespace
}  // namespace tarven::config
