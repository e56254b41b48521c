// Opening the worker's PostgreSQL pool.
#pragma once

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"
#include "logger/logger.h"

namespace tarven::database {

// Opens the pool, reaches the server once, pings it, and logs the outcome. The password is given
// to the client library only: it appears in no log entry and no error. Every connection runs in
// the time zone Asia/Shanghai and plans each execution of a prepared statement for its own values
// (plan_cache_mode force_custom_plan), so a lookup keeps using its index even when the plan
// would otherwise have settled while the table was empty; and without JIT compilation (jit off),
// which statistics left from before a TRUNCATE can make the server start for every execution of
// a lookup that takes a millisecond, at several milliseconds each.
Result<std::shared_ptr<DB>> InitPostgreSQL(const config::DatabaseConfig& cfg, logger::Logger log);

}  // namespace tarven::database
