// The configuration tree of the worker: one record per section, loaded once at start by Load()
// (config/loader.h) from the built-in defaults and the TARVEN_* environment, then only read.
// Field order follows the section tables; every duration is a count of nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace tarven::config {

using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string address;
  Duration read_timeout{};
  Duration write_timeout{};
  Duration shutdown_timeout{};
  bool prefork = false;
};

struct RedisConfig {
  std::string address;
  int64_t port = 0;
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 0;
  int64_t min_idle_conns = 0;
  Duration dial_timeout{};
  Duration read_timeout{};
  Duration write_timeout{};
};

struct DatabaseConfig {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string sslmode;
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
  Duration conn_max_lifetime{};
};

struct QueueConfig {
  int64_t concurrency = 0;
  std::map<std::string, int64_t> queues;
  int64_t retry_max = 0;
  Duration timeout{};
};

struct LogRotationConfig {
  std::string filename;
  int64_t max_size = 0;  // megabytes
  int64_t max_backups = 0;
  int64_t max_age = 0;  // days
  bool compress = false;
};

struct LoggingConfig {
  std::string level;
  bool development = false;
  LogRotationConfig app_log;
  LogRotationConfig access_log;
};

struct RateLimiterConfig {
  int64_t max = 0;
  Duration expiration{};
  std::string storage;
};

struct MiddlewareConfig {
  bool enable_rate_limiter = false;
  RateLimiterConfig rate_limiter;
};

struct SMSConfig {
  std::string gateway_url;
  std::string username;
  std::string password;
  std::string signature;
  Duration timeout{};
};

struct JWTConfig {
  std::string secret_key;
  Duration token_duration{};
  Duration access_token_ttl{};
  Duration refresh_token_ttl{};
};

struct DefaultAdminConfig {
  std::string username;
  std::string password;
  std::string phone;
};

struct S3Config {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  bool use_ssl = false;
  bool path_style = false;
};

struct PresignConfig {
  Duration upload_expires{};
  Duration download_expires{};
};

struct StorageConfig {
  std::string provider;
  S3Config s3;
  PresignConfig presign;
  std::string temp_dir;
};

// The worker's operations endpoint (metrics, health checks, console); off unless enabled.
struct AdminConfig {
  bool enabled = false;
  std::string address;  // IPv4 address to listen on
  int64_t port = 0;
  std::string token;  // secret: needed for every action, and for reading when so configured
  bool read_requires_token = false;  // false: reading without the token from loopback only
  int64_t threads = 0;               // requests served at the same time
  Duration request_timeout{};        // reading a request and writing its response
  Duration backend_timeout{};        // each Redis or PostgreSQL call made for a request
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

  // The six required keys; all missing ones are reported at once.
  Status ValidateRequired() const;
  // Ranges and allowed values; fills middleware.rate_limiter.max when it is 0 or less.
  Status Validate();
};

}  // namespace tarven::config
