// The configuration tree of the worker: one record per section, loaded once at start by Load()
// (config/loader.h) from the built-in defaults and the TARVEN_* environment, then only read.
// Field order follows the section tables; every duration is a count of nanoseconds. A record's
// defaults are those of the built-in defaults/config.yaml, so a record built in code (a test's, a
// tool's) starts from the same values as a loaded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace tarven::config {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct ServerConfig {
  std::string address = ":3000";
  Duration read_timeout = seconds(30);
  Duration write_timeout = seconds(30);
  Duration shutdown_timeout = seconds(30);
  bool prefork = false;

  bool operator==(const ServerConfig&) const = default;
};

struct RedisSentinelConfig {
  std::string master_name;  // the name the sentinels know the master by
  std::string password;     // the sentinels' own password (secret); empty: none

  bool operator==(const RedisSentinelConfig&) const = default;
};

struct RedisConfig {
  std::string address;
  int64_t port = 6379;
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 10;
  int64_t min_idle_conns = 5;
  Duration dial_timeout = seconds(5);
  Duration read_timeout = seconds(3);
  Duration write_timeout = seconds(3);
  // "single": the server at address:port; "cluster": a cluster, address:port and seeds being
  // nodes of it; "sentinel": the master the sentinels at address:port and seeds name.
  std::string mode = "single";
  std::string seeds;  // more "host:port" entries, comma-separated
  Duration failover_wait =
      seconds(20);  // cluster and sentinel: retrying while a master is replaced
  RedisSentinelConfig sentinel;

  bool operator==(const RedisConfig&) const = default;
};

struct DatabaseConfig {
  std::string host;
  int64_t port = 5432;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode = "disable";
  int64_t max_open_conns = 25;
  int64_t max_idle_conns = 10;
  Duration conn_max_lifetime = minutes(5);

  bool operator==(const DatabaseConfig&) const = default;
};

struct QueueConfig {
  int64_t concurrency = 10;
  // Tasks taken ahead of the free slots while tasks run short; 0: none.
  int64_t prefetch = 20;
  std::map<std::string, int64_t> queues = {{"critical", 6}, {"default", 3}, {"low", 1}};
  // Task type -> the most tasks of it running at once (across every worker on the Redis).
  std::map<std::string, int64_t> limits = {{"device:import", 2}, {"iot_card:import", 2}};
  int64_t retry_max = 5;
  Duration timeout = minutes(10);
  // Bytes of a task's payload above which the router gives the task up unread; 0: no limit.
  int64_t max_payload_size = 1 << 20;
  // After each enqueue and each exchange of task outcomes and leases, wait until this many
  // replicas have the write (WAIT), for at most wait_timeout; 0: no wait.
  int64_t wait_replicas = 0;
  Duration wait_timeout = seconds(1);

  bool operator==(const QueueConfig&) const = default;
};

struct LogRotationConfig {
  std::string filename;
  int64_t max_size = 100;  // megabytes
  int64_t max_backups = 3;
  int64_t max_age = 7;  // days
  bool compress = true;

  bool operator==(const LogRotationConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  bool development = false;
  LogRotationConfig app_log = {.filename = "/app/logs/app.log"};
  LogRotationConfig access_log = {.filename = "/app/logs/access.log"};

  bool operator==(const LoggingConfig&) const = default;
};

struct RateLimiterConfig {
  int64_t max = 100;
  Duration expiration = minutes(1);
  std::string storage = "memory";

  bool operator==(const RateLimiterConfig&) const = default;
};

struct MiddlewareConfig {
  bool enable_rate_limiter = false;
  RateLimiterConfig rate_limiter;

  bool operator==(const MiddlewareConfig&) const = default;
};

struct SMSConfig {
  std::string gateway_url;
  std::string username;
  std::string password;
  std::string signature;
  Duration timeout = seconds(10);

  bool operator==(const SMSConfig&) const = default;
};

struct JWTConfig {
  std::string secret_key;
  Duration token_duration = hours(24);
  Duration access_token_ttl = hours(24);
  Duration refresh_token_ttl = hours(168);

  bool operator==(const JWTConfig&) const = default;
};

struct DefaultAdminConfig {
  std::string username;
  std::string password;
  std::string phone;

  bool operator==(const DefaultAdminConfig&) const = default;
};

struct S3Config {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  bool use_ssl = false;
  bool path_style = true;
  // A download whose body arrives slower than low_speed_limit bytes per second for
  // low_speed_time fails; either at 0 turns the check off.
  int64_t low_speed_limit = 1024;
  Duration low_speed_time = seconds(30);

  bool operator==(const S3Config&) const = default;
};

struct PresignConfig {
  Duration upload_expires = minutes(15);
  Duration download_expires = hours(24);

  bool operator==(const PresignConfig&) const = default;
};

struct StorageConfig {
  std::string provider = "s3";
  S3Config s3;
  PresignConfig presign;
  std::string temp_dir = "/tmp/tarven-storage";
  // Bytes of an object above which DownloadToTemp refuses it; 0: no limit.
  int64_t max_download_size = int64_t{1} << 30;

  bool operator==(const StorageConfig&) const = default;
};

// The worker's operations endpoint (metrics, health checks, console); off unless enabled.
struct AdminConfig {
  bool enabled = false;
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  int64_t port = 9470;
  std::string token;  // secret: needed for every action, and for reading when so configured
  bool read_requires_token = false;        // false: reading without the token from loopback only
  int64_t threads = 4;                     // requests served at the same time
  Duration request_timeout = seconds(10);  // reading a request and writing its response
  Duration backend_timeout = seconds(2);   // each Redis or PostgreSQL call for a request

  bool operator==(const AdminConfig&) const = default;
};

struct Config {
  ServerConfig server;
  RedisConfig redis;
  DatabaseConfig database;
  QueueConfig queue;
  LoggingConfig logging;
  MiddlewareConfig middleware;
  SMSConfig sms;
  JWTConfig jwt;
  DefaultAdminConfig default_admin;
  StorageConfig storage;
  AdminConfig admin;

  bool operator==(const Config&) const = default;

  // The six required keys; all missing ones are reported at once.
  Status ValidateRequired() const;
  // Ranges and allowed values; fills middleware.rate_limiter.max when it is 0 or less.
  Status Validate();
};

}  // namespace tarven::config
