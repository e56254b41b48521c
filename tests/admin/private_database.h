// A database of the test's own on the test PostgreSQL server, with the schema of db/schema.sql,
// dropped again when the object goes away. Tests that count rows of the job tables use it, so
// that jobs written by other tests running at the same time do not change their figures.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "database/pg_test_db.h"
#include "testing/schema_sql.h"

namespace tarven::testing {

class PrivateDatabase {
 public:
  PrivateDatabase() : name_("tarven_admin_" + RandomPrefix()) {
    Exec(Connect(PostgresServer().dbname).get(), "CREATE DATABASE " + name_);
    Exec(Connect(name_).get(), SchemaSql(TARVEN_SCHEMA_PATH));
  }
  ~PrivateDatabase() {
    try {
      Exec(Connect(PostgresServer().dbname).get(), "DROP DATABASE " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {  // the server went away; nothing left to clean
    }
  }
  PrivateDatabase(const PrivateDatabase&) = delete;
  PrivateDatabase& operator=(const PrivateDatabase&) = delete;

  config::DatabaseConfig Config() const {
    config::DatabaseConfig cfg = TestDatabaseConfig();
    cfg.dbname = name_;
    return cfg;
  }

  // Runs SQL that must succeed; returns the first column of the first row ("" for none).
  std::string Value(const std::string& sql) const {
    auto conn = Connect(name_);
    return Exec(conn.get(), sql);
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };

  static std::unique_ptr<PGconn, Finish> Connect(const std::string& dbname) {
    PostgresServer pg;
    const std::string port = std::to_string(pg.port);
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {pg.host.c_str(),     port.c_str(),   pg.user.c_str(),
                            pg.password.c_str(), dbname.c_str(), nullptr};
    std::unique_ptr<PGconn, Finish> conn(PQconnectdbParams(keys, values, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    return conn;
  }

  static std::string Exec(PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error(sql.substr(0, 80) + ": " + PQerrorMessage(conn));
    }
    if (status != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return "";
    return PQgetvalue(r.get(), 0, 0);
  }

  std::string name_;
};

}  // namespace tarven::testing
