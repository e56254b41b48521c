/*
 * Builds a validated Config from two layers of text, the default YAML and the environment. Load
 * fills a KeyTree local to the call, binds the known keys, decodes the merged values into a fresh
 * record and then validates that record; the first stage that fails ends the load. VisitFields is
 * the one table of keys and fields, used both to bind the environment variables and to decode, so
 * the two can't drift apart. The DecodeInto overloads pick the text form from the field's C++
 * type.
 */
#include "config/loader.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/duration.h"
#include "config/decode.h"

namespace tarven::config {
namespace {

// Calls visit(key, field) for every scalar field of the tree, in the order of the key table. The
// queue.queues map is not a scalar field and is decoded on its own.
template <class Visitor>
void VisitFields(Config& c, Visitor&& visit) {
  // A field left out of this table is neither bound nor decoded and keeps its record default. The
  // key also forms the variable name, so "server.read_timeout" is read from
  // TARVEN_SERVER_READ_TIMEOUT. The order decides which error is reported when several values are
  // bad: a bad server.read_timeout hides a bad redis.port.
  visit("server.address", c.server.address);
  visit("server.read_timeout", c.server.read_timeout);
  visit("server.write_timeout", c.server.write_timeout);
  visit("server.shutdown_timeout", c.server.shutdown_timeout);
  visit("server.prefork", c.server.prefork);
  visit("database.host", c.database.host);
  visit("database.port", c.database.port);
  visit("database.user", c.database.user);
  visit("database.password", c.database.password);
  visit("database.dbname", c.database.dbname);
  visit("database.sslmode", c.database.sslmode);
  visit("database.max_open_conns", c.database.max_open_conns);
  visit("database.max_idle_conns", c.database.max_idle_conns);
  visit("database.conn_max_lifetime", c.database.conn_max_lifetime);
  visit("redis.address", c.redis.address);
  visit("redis.port", c.redis.port);
  visit("redis.password", c.redis.password);
  visit("redis.db", c.redis.db);
  visit("redis.pool_size", c.redis.pool_size);
  visit("redis.min_idle_conns", c.redis.min_idle_conns);
  visit("redis.dial_timeout", c.redis.dial_timeout);
  visit("redis.read_timeout", c.redis.read_timeout);
  visit("redis.write_timeout", c.redis.write_timeout);
  visit("redis.mode", c.redis.mode);
  // The seeds are a string field, so decoding copies the list as written and doesn't split it into
  // addresses.
  visit("redis.seeds", c.redis.seeds);
  visit("redis.failover_wait", c.redis.failover_wait);
  visit("redis.sentinel.master_name", c.redis.sentinel.master_name);
  visit("redis.sentinel.password", c.redis.sentinel.password);
  visit("storage.provider", c.storage.provider);
  visit("storage.temp_dir", c.storage.temp_dir);
  visit("storage.s3.endpoint", c.storage.s3.endpoint);
  visit("storage.s3.region", c.storage.s3.region);
  visit("storage.s3.bucket", c.storage.s3.bucket);
  visit("storage.s3.access_key_id", c.storage.s3.access_key_id);
  visit("storage.s3.secret_access_key", c.storage.s3.secret_access_key);
  visit("storage.s3.use_ssl", c.storage.s3.use_ssl);
  visit("storage.s3.path_style", c.storage.s3.path_style);
  visit("storage.presign.upload_expires", c.storage.presign.upload_expires);
  visit("storage.presign.download_expires", c.storage.presign.download_expires);
  visit("storage.max_download_size", c.storage.max_download_size);
  visit("storage.s3.low_speed_limit", c.storage.s3.low_speed_limit);
  visit("storage.s3.low_speed_time", c.storage.s3.low_speed_time);
  visit("logging.level", c.logging.level);
  visit("logging.development", c.logging.development);
  visit("logging.app_log.filename", c.logging.app_log.filename);
  visit("logging.app_log.max_size", c.logging.app_log.max_size);
  visit("logging.app_log.max_backups", c.logging.app_log.max_backups);
  visit("logging.app_log.max_age", c.logging.app_log.max_age);
  visit("logging.app_log.compress", c.logging.app_log.compress);
  visit("logging.access_log.filename", c.logging.access_log.filename);
  visit("logging.access_log.max_size", c.logging.access_log.max_size);
  visit("logging.access_log.max_backups", c.logging.access_log.max_backups);
  visit("logging.access_log.max_age", c.logging.access_log.max_age);
  visit("logging.access_log.compress", c.logging.access_log.compress);
  visit("queue.concurrency", c.queue.concurrency);
  visit("queue.prefetch", c.queue.prefetch);
  // Unlike queue.queues, this map is a single scalar of "type=limit" entries, so one variable
  // replaces it as a whole and may name types that the defaults lack.
  visit("queue.limits", c.queue.limits);
  visit("queue.retry_max", c.queue.retry_max);
  visit("queue.timeout", c.queue.timeout);
  visit("queue.max_payload_size", c.queue.max_payload_size);
  visit("queue.wait_replicas", c.queue.wait_replicas);
  visit("queue.wait_timeout", c.queue.wait_timeout);
  visit("jwt.secret_key", c.jwt.secret_key);
  visit("jwt.token_duration", c.jwt.token_duration);
  visit("jwt.access_token_ttl", c.jwt.access_token_ttl);
  visit("jwt.refresh_token_ttl", c.jwt.refresh_token_ttl);
  visit("middleware.enable_rate_limiter", c.middleware.enable_rate_limiter);
  visit("middleware.rate_limiter.max", c.middleware.rate_limiter.max);
  visit("middleware.rate_limiter.expiration", c.middleware.rate_limiter.expiration);
  visit("middleware.rate_limiter.storage", c.middleware.rate_limiter.storage);
  visit("sms.gateway_url", c.sms.gateway_url);
  visit("sms.username", c.sms.username);
  visit("sms.password", c.sms.password);
  visit("sms.signature", c.sms.signature);
  visit("sms.timeout", c.sms.timeout);
  visit("default_admin.username", c.default_admin.username);
  visit("default_admin.password", c.default_admin.password);
  visit("default_admin.phone", c.default_admin.phone);
  visit("admin.enabled", c.admin.enabled);
  visit("admin.address", c.admin.address);
  visit("admin.port", c.admin.port);
  visit("admin.token", c.admin.token);
  visit("admin.read_requires_token", c.admin.read_requires_token);
  visit("admin.threads", c.admin.threads);
  visit("admin.request_timeout", c.admin.request_timeout);
  visit("admin.backend_timeout", c.admin.backend_timeout);
}

// Names the mapping, not a value: decodeConfig lists the entries under it and appends "." and the
// entry's name to reach each weight.
constexpr std::string_view kQueuesKey = "queue.queues";

// Binds every scalar key so that its environment variable is read even where the defaults lack
// the key. The queue.queues entries are not bound: only those of the defaults can be overridden.
void bindEnvVariables(KeyTree& tree) {
  // Only the keys matter here; the record exists because VisitFields needs fields to pass along,
  // and its values are ignored.
  Config keys_only;
  VisitFields(keys_only, [&tree](std::string_view key, const auto&) { tree.BindEnv(key); });
}

// The overloads must stand above decodeConfig: argument-dependent lookup doesn't search this
// namespace for types such as std::string or int64_t, so one declared later wouldn't be found from
// its generic lambda.
Status DecodeInto(const std::string& text, std::string& field) {
  field = text;
  return Ok();
}

// Writes the field only after a successful decode. The explicit Field(...) conversion lets the
// decoder's result type differ from the field's type.
template <class Field, class Decoded>
Status Assign(Result<Decoded> decoded, Field& field) {
  if (!decoded.ok()) return decoded.error();
  field = Field(*decoded);
  return Ok();
}

Status DecodeInto(const std::string& text, int64_t& field) {
  return Assign(DecodeInteger(text), field);
}
Status DecodeInto(const std::string& text, bool& field) {
  return Assign(DecodeBoolean(text), field);
}
Status DecodeInto(const std::string& text, Duration& field) {
  return Assign(ParseDuration(text), field);
}
// Replaces the whole map instead of merging: "device:import=5" also drops the default limit of
// iot_card:import, and a text of blanks leaves no limits at all.
Status DecodeInto(const std::string& text, std::map<std::string, int64_t>& field) {
  return Assign(DecodeTypeLimits(text), field);
}

// Decodes the merged tree into a fresh record; the first field that does not decode fails it.
Result<Config> decodeConfig(const KeyTree& tree) {
  Config config;
  std::optional<Error> failure;
  VisitFields(config, [&](std::string_view key, auto& field) {
    // VisitFields has no way to stop early, so once a field has failed the remaining visits do
    // nothing and the first failure is kept.
    if (failure) return;
    const std::optional<std::string> text = tree.Get(key);
    // With the key in neither layer, the field keeps the default that config.h gives it.
    if (!text) return;
    Status decoded = DecodeInto(*text, field);
    if (!decoded.ok()) failure = Error::Wrap(key, decoded.error());
  });
  if (failure) return *failure;

  // The queues are those of the merged tree, not the record's defaults.
  config.queue.queues.clear();
  for (const std::string& name : tree.EntriesOf(kQueuesKey)) {
    const std::string key = std::string(kQueuesKey) + "." + name;
    // Get can be dereferenced unchecked because the name comes from the default layer, which
    // therefore has the key. Get still prefers the environment: if the defaults list low,
    // TARVEN_QUEUE_QUEUES_LOW=2 sets its weight to 2. The new map entry exists before its text is
    // decoded, but a failure discards the whole record.
    Status decoded = DecodeInto(*tree.Get(key), config.queue.queues[name]);
    if (!decoded.ok()) return Error::Wrap(key, decoded.error());
  }
  return config;
}

// Keeps an unset variable (nullopt) apart from an empty one (an empty string), as EnvLookup
// requires. The value is copied because a later change to the environment may invalidate the
// pointer getenv returns.
std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<Config> Load() {
  return Load(ProcessEnvironment);
}

Result<Config> Load(const EnvLookup& env, const DefaultsSource& defaults) {
  KeyTree tree(env);
  Result<std::string_view> yaml = defaults();
  if (!yaml.ok()) return Error::Wrap("读取嵌入配置失败", yaml.error());
  Status parsed = tree.ReadYaml(*yaml);
  if (!parsed.ok()) return Error::Wrap("解析嵌入配置失败", parsed.error());
  // Must come before decoding: a key that the default file lacks, and that isn't bound, is never
  // looked up in the environment.
  bindEnvVariables(tree);

  Result<Config> config = decodeConfig(tree);
  if (!config.ok()) return Error::Wrap("反序列化配置失败", config.error());
  // Missing keys are reported ahead of bad ranges, so a value that was never supplied shows up as
  // missing.
  Status required = config->ValidateRequired();
  if (!required.ok()) return required.error();
  // Works on the record that is returned, since Validate may also fill in the rate limiter's
  // maximum.
  Status valid = config->Validate();
  if (!valid.ok()) return valid.error();
  return config;
}

}  // namespace tarven::config
