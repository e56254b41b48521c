// Opening the test database and making values no other test uses.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "database/postgres.h"
#include "testing/servers.h"

namespace tarven::testing {

inline config::DatabaseConfig TestDatabaseConfig() {
  PostgresServer pg;
  config::DatabaseConfig cfg;
  cfg.host = pg.host;
  cfg.port = pg.port;
  cfg.user = pg.user;
  cfg.password = pg.password;
  cfg.dbname = pg.dbname;
  cfg.sslmode = "disable";
  cfg.max_open_conns = 4;
  cfg.max_idle_conns = 2;
  cfg.conn_max_lifetime = std::chrono::minutes(5);
  return cfg;
}

// Parameters for a handle on the test database built directly (not by InitPostgreSQL), with
// extra "-c name=value" server options.
inline database::detail::ConnectParams TestConnectParams(const std::string& options = "") {
  PostgresServer pg;
  return {{"host", pg.host},     {"port", std::to_string(pg.port)},
          {"user", pg.user},     {"password", pg.password},
          {"dbname", pg.dbname}, {"options", options}};
}

// Eight random hexadecimal digits, so that rows of concurrent test runs never collide.
inline std::string RandomPrefix() {
  static const std::string chars = "0123456789abcdef";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 8; ++i)
    s += chars[rd() % 16];
  return s;
}

// Runs a statement that must succeed; returns the first column of each row ("<null>" for NULL).
inline std::vector<std::string> FirstColumn(database::Executor& db, const Context& ctx,
                                            const std::string& sql,
                                            std::vector<database::Arg> args = {}) {
  Result<database::Rows> rows = db.Exec(ctx, database::Statement{sql, std::move(args)});
  EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().message());
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (int i = 0; i < rows->size(); ++i) {
    out.push_back(rows->IsNull(i, 0) ? "<null>" : std::string(rows->Text(i, 0)));
  }
  return out;
}

}  // namespace tarven::testing
