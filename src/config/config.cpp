/*
 * Checks a filled Config and reports problems as an Error that names the dotted key. Validate runs
 * the section validators in a fixed order and stops at the first section that fails; each builds
 * its verdict from small check helpers. It also writes to the Config, since an unset request limit
 * gets its default on the way. ValidateRequired is a separate pass that gathers every missing
 * setting into one message. Neither calls the other, and some empty values pass Validate, so a
 * caller that wants both guarantees has to run both.
 */
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/duration.h"
#include "config/decode.h"
#include "config/key_tree.h"

namespace tarven::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Added by Invalid alone, so the message from ValidateRequired goes without it.
constexpr std::string_view kPrefix = "invalid configuration: ";

Error Invalid(std::string_view key, std::string_view problem) {
  std::string text(kPrefix);
  text.append(key).append(": ").append(problem);
  return Error(std::move(text));
}

// "<key>: <what> out of range (current value: <value>, expected: <expected>)"
Error OutOfRange(std::string_view key, std::string_view what, const std::string& value,
                 std::string_view expected) {
  // A server.read_timeout of 2s ends up as "invalid configuration: server.read_timeout: duration
  // out of range (current value: 2s, expected: 5s-300s)".
  return Invalid(key, std::string(what) + " out of range (current value: " + value +
                          ", expected: " + std::string(expected) + ")");
}

Status CheckNonEmpty(std::string_view key, const std::string& value) {
  if (value.empty()) return Invalid(key, "must be non-empty (current value: empty)");
  return Ok();
}

// Both bounds are inclusive. The expected text is not derived from low and high, so a changed
// bound needs its text changed too.
Status CheckDuration(std::string_view key, Duration value, Duration low, Duration high,
                     std::string_view expected) {
  if (value < low || value > high) {
    return OutOfRange(key, "duration", FormatDuration(value), expected);
  }
  return Ok();
}

// Inclusive bounds with separately written range text, as in CheckDuration; `what` names the
// quantity in the message.
Status CheckInteger(std::string_view key, std::string_view what, int64_t value, int64_t low,
                    int64_t high, std::string_view expected) {
  if (value < low || value > high) return OutOfRange(key, what, std::to_string(value), expected);
  return Ok();
}

// Tests for emptiness only; the path is neither parsed nor opened here.
Status CheckFilename(std::string_view key, const std::string& value) {
  if (value.empty()) return Invalid(key, "must be non-empty valid file path");
  return Ok();
}

Status CheckSetWithGateway(std::string_view key, const std::string& value) {
  if (value.empty()) return Invalid(key, "must be non-empty when gateway_url is configured");
  return Ok();
}

// The first failed check of a section. The checks are pure, so evaluating them all first gives the
// same answer as stopping at the first violation.
Status FirstFailure(std::initializer_list<Status> checks) {
  // List order decides which violation is reported when a section has several.
  for (const Status& check : checks) {
    if (!check.ok()) return check;
  }
  return Ok();
}

Status ValidateServer(const ServerConfig& s) {
  return FirstFailure({
      CheckNonEmpty("server.address", s.address),
      CheckDuration("server.read_timeout", s.read_timeout, seconds(5), seconds(300), "5s-300s"),
      CheckDuration("server.write_timeout", s.write_timeout, seconds(5), seconds(300), "5s-300s"),
      CheckDuration("server.shutdown_timeout", s.shutdown_timeout, seconds(10), seconds(120),
                    "10s-120s"),
  });
}

// The upper bound is another setting, so the message prints both: with pool_size 10, a value of 10
// passes and 12 fails. ValidateRedis lists the pool_size check earlier, so a bad pool_size is
// reported before this relation is.
Status CheckMinIdle(const RedisConfig& r) {
  if (r.min_idle_conns >= 0 && r.min_idle_conns <= r.pool_size) return Ok();
  return Invalid("redis.min_idle_conns",
                 "must be 0 to pool_size (current value: " + std::to_string(r.min_idle_conns) +
                     ", pool_size: " + std::to_string(r.pool_size) + ")");
}

Status ValidateRedis(const RedisConfig& r) {
  return FirstFailure({
      CheckNonEmpty("redis.address", r.address),
      CheckInteger("redis.port", "port number", r.port, 1, 65535, "1-65535"),
      CheckInteger("redis.db", "database number", r.db, 0, 15, "0-15"),
      CheckInteger("redis.pool_size", "pool size", r.pool_size, 1, 1000, "1-1000"),
      CheckMinIdle(r),
  });
}

Status CheckLevel(const std::string& level) {
  // The match is exact and case-sensitive: "INFO" and an empty level both fail.
  constexpr std::array<std::string_view, 4> kLevels{"debug", "info", "warn", "error"};
  if (std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end()) return Ok();
  return Invalid("logging.level", "invalid log level (current value: " + level +
                                      ", expected: debug, info, warn, error)");
}

Status ValidateLogging(const LoggingConfig& l) {
  return FirstFailure({
      CheckLevel(l.level),
      CheckFilename("logging.app_log.filename", l.app_log.filename),
      CheckFilename("logging.access_log.filename", l.access_log.filename),
      CheckInteger("logging.app_log.max_size", "size", l.app_log.max_size, 1, 1000, "1-1000 MB"),
      CheckInteger("logging.access_log.max_size", "size", l.access_log.max_size, 1, 1000,
                   "1-1000 MB"),
  });
}

// Fills the request limit when it is unset (0 or less) before checking it.
Status ValidateMiddleware(MiddlewareConfig& m) {
  // The default is stored in the caller's config, so later readers see 100 whether the setting was
  // 0 or -5. It also means only the upper bound is left to test below.
  if (m.rate_limiter.max <= 0) m.rate_limiter.max = 100;
  if (m.rate_limiter.max > 10000) {
    return OutOfRange("middleware.rate_limiter.max", "request limit",
                      std::to_string(m.rate_limiter.max), "1-10000");
  }
  const std::string& storage = m.rate_limiter.storage;
  // An empty storage is accepted and left empty; no default is filled in here.
  if (!storage.empty() && storage != "memory" && storage != "redis") {
    return Invalid("middleware.rate_limiter.storage", "invalid storage type (current value: " +
                                                          storage + ", expected: memory or redis)");
  }
  return Ok();
}

Status CheckSMSTimeout(Duration timeout) {
  if (timeout <= Duration::zero()) return Ok();  // zero or less means "unset"
  // Reached by positive values only: 3s fails, while 0s and -1s have already passed and stay
  // unchanged.
  return CheckDuration("sms.timeout", timeout, seconds(5), seconds(60), "5s-60s");
}

// The SMS settings are checked only when a gateway is configured.
Status ValidateSMS(const SMSConfig& s) {
  if (s.gateway_url.empty()) return Ok();
  return FirstFailure({
      CheckSetWithGateway("sms.username", s.username),
      CheckSetWithGateway("sms.password", s.password),
      CheckSetWithGateway("sms.signature", s.signature),
      CheckSMSTimeout(s.timeout),
  });
}

// Names only the key's length in bytes, never the key.
Status CheckSecretKey(const std::string& key) {
  // An empty key passes because ValidateRequired is what reports it; a key of 31 bytes fails here.
  if (key.empty() || key.size() >= 32) return Ok();
  return Invalid("jwt.secret_key", "secret key too short (current length: " +
                                       std::to_string(key.size()) + ", expected: >= 32)");
}

Status ValidateJWT(const JWTConfig& j) {
  return FirstFailure({
      CheckSecretKey(j.secret_key),
      CheckDuration("jwt.token_duration", j.token_duration, hours(1), hours(720), "1h-720h"),
      CheckDuration("jwt.access_token_ttl", j.access_token_ttl, hours(1), hours(168), "1h-168h"),
      CheckDuration("jwt.refresh_token_ttl", j.refresh_token_ttl, hours(24), hours(720),
                    "24h-720h"),
  });
}

// The worker's own limits: 0 turns each off, a negative value is a mistake.
Status ValidateLimits(const Config& c) {
  // No int64_t exceeds this, so CheckInteger tests just the lower bound; Duration::max() does the
  // same for low_speed_time.
  constexpr int64_t kNoMaximum = INT64_MAX;
  // queue.wait_timeout differs from its neighbours: its floor is 10ms, so 0 fails, even when
  // wait_replicas is 0.
  return FirstFailure({
      CheckInteger("storage.max_download_size", "size", c.storage.max_download_size, 0, kNoMaximum,
                   ">= 0"),
      CheckInteger("storage.s3.low_speed_limit", "speed", c.storage.s3.low_speed_limit, 0,
                   kNoMaximum, ">= 0"),
      CheckDuration("storage.s3.low_speed_time", c.storage.s3.low_speed_time, Duration::zero(),
                    Duration::max(), ">= 0s"),
      CheckInteger("queue.max_payload_size", "size", c.queue.max_payload_size, 0, kNoMaximum,
                   ">= 0"),
      CheckInteger("queue.wait_replicas", "replica count", c.queue.wait_replicas, 0, 16, "0-16"),
      CheckDuration("queue.wait_timeout", c.queue.wait_timeout, milliseconds(10), seconds(60),
                    "10ms-60s"),
      CheckInteger("queue.prefetch", "task count", c.queue.prefetch, 0, 1000, "0-1000"),
  });
}

Status CheckIPv4(std::string_view key, const std::string& value) {
  in_addr parsed{};
  // inet_pton returns 1 only for a dotted-quad address, so a host name such as "localhost" or an
  // IPv6 address such as "::1" is refused.
  if (inet_pton(AF_INET, value.c_str(), &parsed) == 1) return Ok();
  return Invalid(key, "must be an IPv4 address (current value: " + value + ")");
}

// Names only the token's length in bytes, never the token.
Status CheckAdminToken(const AdminConfig& a) {
  // This has to come before the length test, which lets an empty token through. Without
  // read_requires_token an empty token is accepted; a token of 15 bytes fails either way.
  if (a.token.empty() && a.read_requires_token) {
    return Invalid("admin.token", "must be non-empty when read_requires_token is set");
  }
  if (a.token.empty() || a.token.size() >= 16) return Ok();
  return Invalid("admin.token", "token too short (current length: " +
                                    std::to_string(a.token.size()) + ", expected: >= 16)");
}

// The endpoint's settings are checked only when it is enabled.
Status ValidateAdmin(const AdminConfig& a) {
  // A disabled endpoint passes with any settings, even port 0, so enabling it can bring up errors
  // that went unreported before.
  if (!a.enabled) return Ok();
  return FirstFailure({
      CheckIPv4("admin.address", a.address),
      CheckInteger("admin.port", "port number", a.port, 1, 65535, "1-65535"),
      CheckAdminToken(a),
      CheckInteger("admin.threads", "thread count", a.threads, 1, 64, "1-64"),
      CheckDuration("admin.request_timeout", a.request_timeout, seconds(1), seconds(300),
                    "1s-300s"),
      CheckDuration("admin.backend_timeout", a.backend_timeout, milliseconds(100), seconds(30),
                    "100ms-30s"),
  });
}

// How the worker reaches Redis: one server, a cluster or the sentinels' master.
Status ValidateRedisTopology(const RedisConfig& r) {
  // The mode is settled first because the branches below compare against these exact names; an
  // empty mode fails here.
  if (r.mode != "single" && r.mode != "cluster" && r.mode != "sentinel") {
    return Invalid("redis.mode", "invalid mode (current value: " + r.mode +
                                     ", expected: single, cluster or sentinel)");
  }
  // The decoded list is dropped; decoding serves only to prove that the text parses. It runs in
  // every mode, so malformed seeds fail in single mode too. The decoder's own message follows the
  // key.
  if (Result<std::vector<std::string>> seeds = DecodeAddressList(r.seeds); !seeds.ok()) {
    return Invalid("redis.seeds", seeds.error().message());
  }
  // Redis Cluster supports database 0 only. ValidateRedis has already limited db to 0-15, so a db
  // of 3 gets this far and is then refused in cluster mode but accepted in the other two.
  if (r.mode == "cluster" && r.db != 0) {
    return Invalid("redis.db",
                   "must be 0 in cluster mode (current value: " + std::to_string(r.db) + ")");
  }
  // Sentinels look up a master by its name, so this mode cannot find a server without one.
  if (r.mode == "sentinel" && r.sentinel.master_name.empty()) {
    return Invalid("redis.sentinel.master_name", "must be non-empty in sentinel mode");
  }
  return CheckDuration("redis.failover_wait", r.failover_wait, Duration::zero(), Duration::max(),
                       ">= 0s");
}

}  // namespace

// Pointers into this object avoid copying the password and the key. The values are only tested for
// emptiness; the message shows key names and environment variable names.
Status Config::ValidateRequired() const {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"database.host", &database.host},         {"database.user", &database.user},
      {"database.password", &database.password}, {"database.dbname", &database.dbname},
      {"redis.address", &redis.address},         {"jwt.secret_key", &jwt.secret_key},
  };
  std::string lines;
  for (const auto& [key, value] : required) {
    if (!value->empty()) continue;
    // The newline goes before each entry except the first, so the message has no trailing line
    // break. With database.host and redis.address missing, it lists two lines in table order.
    if (!lines.empty()) lines.push_back('\n');
    lines.append("  - ").append(key).append(" (环境变量: ").append(EnvVarName(key)).append(")");
  }
  // The text doubles as the flag: it stays empty exactly when no setting was missing.
  if (lines.empty()) return Ok();
  return Error("缺少必填配置项:\n" + lines);
}

// Not const because ValidateMiddleware may fill the request limit. If the server, Redis or logging
// section fails first, that default has not been set, so the config should be used only after
// success. ValidateRedisTopology comes last and relies on the earlier range check of redis.db.
Status Config::Validate() {
  if (Status st = ValidateServer(server); !st.ok()) return st;
  if (Status st = ValidateRedis(redis); !st.ok()) return st;
  if (Status st = ValidateLogging(logging); !st.ok()) return st;
  if (Status st = ValidateMiddleware(middleware); !st.ok()) return st;
  if (Status st = ValidateSMS(sms); !st.ok()) return st;
  if (Status st = ValidateJWT(jwt); !st.ok()) return st;
  if (Status st = ValidateLimits(*this); !st.ok()) return st;
  if (Status st = ValidateAdmin(admin); !st.ok()) return st;
  return ValidateRedisTopology(redis);
}

}  // namespace tarven::config
