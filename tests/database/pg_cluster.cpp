/*
 * Builds a throwaway PostgreSQL server by running initdb and pg_ctl through the shell, and runs
 * single SQL texts over libpq. Start makes the directory, then the object, then the server; the
 * destructor stops the server and removes the directory. Freeze and Thaw find the server's
 * processes anew each time from the pid file and /proc, and frozen_ records that a Thaw is due.
 */
#include "database/pg_cluster.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tarven::testing {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";
const std::string kUser = "tarven";
// The server listens only on a Unix socket in the cluster's own directory, so any port number
// is free there.
const std::string kPort = "5432";

// PostgreSQL refuses to run as root: run its programs as "postgres" then.
std::string AsServerUser(const std::string& command) {
  return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
}

// The parent pid of a process, from /proc/<pid>/stat ("pid (comm) state ppid ...").
int ParentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The last ')' ends the name, since a name may itself hold blanks and parentheses: in "7 (a) b)
  // S 1" the rest is " S 1", so the parent is 1. A process that has gone gives an empty line and
  // -1.
  const size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream rest(line.substr(end_of_name + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Start(const std::vector<std::string>& settings) {
  std::string dir = "/tmp/tarven-pg-XXXXXX";
  // mkdtemp writes the real name over the X's, so dir is usable only after this call.
  if (mkdtemp(dir.data()) == nullptr) return nullptr;
  std::string options =
      "-p " + kPort + " -k " + dir + " -c listen_addresses= -c fsync=off -c full_page_writes=off";
  for (const std::string& s : settings)
    options += " -c " + s;
  // Made before the server runs, so that an early return below destroys it and the destructor
  // clears up the directory and whatever was started.
  std::unique_ptr<PgCluster> c(new PgCluster(dir, options));
  // mkdtemp gives the directory to its creator alone; as root, "postgres" could not write there
  // without this.
  if (geteuid() == 0 && !c->Run("chown postgres " + dir)) return nullptr;
  if (!c->Run(AsServerUser(kBin + "initdb -D " + dir + "/data -U " + kUser +
                           " --auth=trust -E UTF8 --locale=C.UTF-8 >" + dir +
                           "/initdb.log 2>&1")) ||
      !c->Run(AsServerUser(kBin + "pg_ctl -D " + dir + "/data -l " + dir + "/postgres.log -w -o '" +
                           options + "' start >/dev/null"))) {
    std::cerr << "the test cluster in " << dir << " did not start\n";
    return nullptr;
  }
  return c;
}

PgCluster::~PgCluster() {
  // Stopped processes cannot act on a shutdown request, so they are woken first.
  Thaw();
  (void)Run(
      AsServerUser(kBin + "pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1"));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PgCluster::Run(const std::string& command) const {
  return std::system(command.c_str()) == 0;
}

database::detail::ConnectParams PgCluster::Params(const std::string& options) const {
  // libpq takes a host that begins with a slash as a socket directory.
  return {{"host", dir_},
          {"port", kPort},
          {"user", kUser},
          {"dbname", "postgres"},
          {"options", options}};
}

bool PgCluster::Restart() {
  return Run(AsServerUser(kBin + "pg_ctl -D " + dir_ + "/data -l " + dir_ +
                          "/postgres.log -m fast -w -o '" + options_ + "' restart >/dev/null"));
}

std::vector<int> PgCluster::ServerPids() const {
  std::ifstream pidfile(dir_ + "/data/postmaster.pid");
  int postmaster = -1;
  pidfile >> postmaster;
  if (postmaster <= 0) return {};
  // Freeze relies on the postmaster being first.
  std::vector<int> pids = {postmaster};
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for names such as "self", which the test below skips.
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && ParentOf(pid) == postmaster) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

void PgCluster::Freeze() {
  // The postmaster first, so that it starts no process that would escape.
  for (int pid : ServerPids())
    kill(pid, SIGSTOP);
  frozen_ = true;
}

void PgCluster::Thaw() {
  if (!frozen_) return;
  for (int pid : ServerPids())
    kill(pid, SIGCONT);
  frozen_ = false;
}

Result<std::string> ExecSql(const database::detail::ConnectParams& params, const std::string& sql) {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq reads both arrays up to a null pointer.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdbParams(keys.data(), values.data(), 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return Error("connect: " + std::string(PQerrorMessage(conn.get())));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    return Error(sql.substr(0, 200) + ": " + PQerrorMessage(conn.get()));
  if (status != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return std::string();
  // A NULL value also comes back as "", as PQgetvalue gives an empty string for it.
  return std::string(PQgetvalue(r.get(), 0, 0));
}

}  // namespace tarven::testing
