/*
 * Builds the connection pool from the configuration and hands it out only after it has reached the
 * server. The pool gets its own statement logger, which writes into the same application log. Two
 * pings follow, and a failure of either is logged and returned wrapped, so the caller gets no
 * pool.
 */
#include "database/postgres.h"

#include <string>

namespace tarven::database {
namespace {

constexpr std::chrono::milliseconds kSlowQueryThreshold{100};
constexpr int kDefaultMaxOpen = 25;
constexpr int kDefaultMaxIdle = 10;
constexpr std::chrono::minutes kDefaultLifetime{5};

detail::ConnectParams ConnectParamsOf(const config::DatabaseConfig& cfg) {
  return {
      {"host", cfg.host},
      {"port", std::to_string(cfg.port)},
      {"user", cfg.user},
      {"password", cfg.password},
      {"dbname", cfg.dbname},
      {"sslmode", cfg.sslmode},
      {"options", "-c TimeZone=Asia/Shanghai -c plan_cache_mode=force_custom_plan -c jit=off"},
  };
}

// A setting of zero or below counts as unset and takes its default, each one independently:
// max_open_conns 0 gives 25, while 40 stays 40.
DB::PoolLimits PoolLimitsOf(const config::DatabaseConfig& cfg) {
  DB::PoolLimits limits;
  limits.max_open = cfg.max_open_conns > 0 ? static_cast<int>(cfg.max_open_conns) : kDefaultMaxOpen;
  limits.max_idle = cfg.max_idle_conns > 0 ? static_cast<int>(cfg.max_idle_conns) : kDefaultMaxIdle;
  limits.max_lifetime = cfg.conn_max_lifetime > config::Duration::zero()
                            ? cfg.conn_max_lifetime
                            : std::chrono::nanoseconds(kDefaultLifetime);
  return limits;
}

}  // namespace

Result<std::shared_ptr<DB>> InitPostgreSQL(const config::DatabaseConfig& cfg, logger::Logger log) {
  // With these arguments a plain kRecordNotFound is not logged as a failure, statements slower
  // than 100 ms go out at Warn, and kInfo lets the remaining ones through at Debug.
  auto db = std::make_shared<DB>(ConnectParamsOf(cfg), PoolLimitsOf(cfg),
                                 ormLogger(log, kSlowQueryThreshold, true, LogLevel::kInfo));
  const Context ctx = Context::Background();
  // Opening reaches the server once, as a first connection of the pool.
  if (Status opened = db->Ping(ctx); !opened.ok()) {
    // The fields are picked one by one, which keeps the password out of the entry.
    log.Error("PostgreSQL 连接失败",
              {logger::String("host", cfg.host), logger::Int("port", cfg.port),
               logger::String("dbname", cfg.dbname), logger::Err(opened.error())});
    return Error::Wrap("failed to connect to PostgreSQL", opened.error());
  }
  if (Status pinged = db->Ping(ctx); !pinged.ok()) {
    log.Error("PostgreSQL Ping 失败", {logger::Err(pinged.error())});
    return Error::Wrap("failed to ping PostgreSQL", pinged.error());
  }
  // Read from the pool rather than from cfg, where a limit left unset would show as 0 instead of
  // the default applied.
  const DB::PoolLimits& limits = db->limits();
  log.Info("PostgreSQL 连接成功",
           {logger::String("host", cfg.host), logger::Int("port", cfg.port),
            logger::String("dbname", cfg.dbname), logger::Int("max_open_conns", limits.max_open),
            logger::Int("max_idle_conns", limits.max_idle),
            logger::Duration("conn_max_lifetime", limits.max_lifetime)});
  return db;
}

}  // namespace tarven::database
