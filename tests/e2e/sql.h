// Plain SQL against the test database, for setting up jobs as the API service would and for
// reading what the worker wrote.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "testing/servers.h"

namespace tarven::testing {

class Sql {
 public:
  Sql() {
    PostgresServer pg;
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    std::string port = std::to_string(pg.port);
    const char* values[] = {pg.host.c_str(),     port.c_str(),      pg.user.c_str(),
                            pg.password.c_str(), pg.dbname.c_str(), nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 0));
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw std::runtime_error(PQerrorMessage(conn_.get()));
    }
  }

  // The first column of the first row ("" for no row or NULL).
  std::string Value(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(conn_.get()));
    }
    if (status != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return "";
    return PQgetvalue(r.get(), 0, 0);
  }

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Closer> conn_;
};

}  // namespace tarven::testing
