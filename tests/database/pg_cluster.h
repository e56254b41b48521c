// A private PostgreSQL cluster for tests that restart, freeze or otherwise disturb the server,
// which they must not do to the shared test server. Made with initdb in a temporary directory
// (removed with the object), reached through a Unix socket in that directory, logins without a
// password. When the tests run as root, the server runs as the user "postgres", as PostgreSQL
// requires.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/detail/pg_conn.h"

namespace tarven::testing {

class PgCluster {
 public:
  // Creates and starts a cluster with extra server settings ("name=value"); null on failure
  // (the reason is printed).
  static std::unique_ptr<PgCluster> Start(const std::vector<std::string>& settings = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Connection parameters for the cluster's database, with extra "-c name=value" options.
  database::detail::ConnectParams Params(const std::string& options = "") const;

  // Stops the server (fast: sessions are terminated) and starts it again; false on failure.
  bool Restart();
  // SIGSTOP to the postmaster and every process it started, so the server hangs without closing
  // any connection; Thaw sends SIGCONT.
  void Freeze();
  void Thaw();

 private:
  PgCluster(std::string dir, std::string options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  bool Run(const std::string& command) const;
  std::vector<int> ServerPids() const;

  std::string dir_;
  std::string options_;  // the server's command-line options
  bool frozen_ = false;
};

// Runs `sql` (several statements may be given) on a connection of its own to `params`; the first
// column of the first row of its last statement ("" for none).
Result<std::string> ExecSql(const database::detail::ConnectParams& params, const std::string& sql);

}  // namespace tarven::testing
