/*
 * Starts and stops sets of Redis servers by calling bash functions, and signals single servers by
 * pid. A Start makes a fresh directory, builds the object around it, runs the start script and
 * then reads the addresses which that script left in files there. Kill, Freeze and Thaw look up
 * the pid from the port in the address at each call, so they also find a server that was
 * restarted. The derived destructors run the stop script first, while the directory it needs still
 * exists; the base destructor removes it afterwards.
 */
#include "redis/ha_servers.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tarven::testing {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string PortOf(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

// Single quotes for bash.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so this closes the string, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Whether the process runs (a dead one that nobody reaped yet, a zombie, does not).
bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state letter follows the program name, as in "12 (redis-server) S". The name may itself
  // hold spaces or parentheses, so the search is for the last ')'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

HaServers::~HaServers() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HaServers::NewDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

bool HaServers::RunScript(const std::string& call) const {
  const std::string script = std::string("source ") +
                             Quoted(TARVEN_SOURCE_DIR "/scripts/lib/servers.sh") + " && " + call +
                             " >>" + Quoted(dir_ + "/script.log") + " 2>&1";
  // Quoted a second time as a whole: std::system hands the line to sh, which must pass the script
  // to bash as one argument, inner quotes intact.
  return std::system(("bash -c " + Quoted(script)).c_str()) == 0;
}

int HaServers::Pid(const std::string& address) const {
  for (const char* kind : {"/node-", "/sentinel-"}) {
    auto lines = ReadLines(dir_ + kind + PortOf(address) + "/redis.pid");
    if (!lines.empty()) return std::atoi(lines[0].c_str());
  }
  // Callers signal only a pid above 0, because kill() takes -1 to mean every process it may reach
  // and 0 the caller's own group.
  return -1;
}

void HaServers::Kill(const std::string& address) {
  const int pid = Pid(address);
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // The server is no direct child of the test, so waitpid can't be used; this polls /proc instead,
  // for about a second at most (200 times 5 ms).
  for (int i = 0; i < 200 && Alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void HaServers::Freeze(const std::string& address) {
  if (const int pid = Pid(address); pid > 0) kill(pid, SIGSTOP);
}

void HaServers::Thaw(const std::string& address) {
  if (const int pid = Pid(address); pid > 0) kill(pid, SIGCONT);
}

std::unique_ptr<RedisCluster> RedisCluster::Start(int node_timeout_ms) {
  std::string dir = NewDir("tarven-cluster");
  if (dir.empty()) return nullptr;
  // Built before the script runs, so that a failed start also goes through the destructor, which
  // stops whatever did come up and removes the directory.
  std::unique_ptr<RedisCluster> c(new RedisCluster(dir, node_timeout_ms));
  if (!c->RunScript("start_redis_cluster " + Quoted(dir) + " " + std::to_string(node_timeout_ms))) {
    return nullptr;
  }
  c->nodes_ = ReadLines(dir + "/nodes");
  return c;
}

RedisCluster::~RedisCluster() {
  RunScript("stop_redis_cluster " + Quoted(dir()));
}

bool RedisCluster::Restart(const std::string& address) {
  return RunScript("start_cluster_node " + Quoted(dir()) + " " + PortOf(address) + " " +
                   std::to_string(node_timeout_ms_));
}

std::unique_ptr<SentinelSet> SentinelSet::Start() {
  std::string dir = NewDir("tarven-sentinel");
  if (dir.empty()) return nullptr;
  std::unique_ptr<SentinelSet> s(new SentinelSet(dir));
  if (!s->RunScript("start_redis_sentinels " + Quoted(dir) + " " + s->master_name_)) return nullptr;
  s->first_master_ = ReadLines(dir + "/master").at(0);
  s->first_replica_ = ReadLines(dir + "/replica").at(0);
  s->sentinels_ = ReadLines(dir + "/sentinels");
  return s;
}

SentinelSet::~SentinelSet() {
  RunScript("stop_redis_sentinels " + Quoted(dir()));
}

bool SentinelSet::Restart(const std::string& address) {
  std::string call = "start_data_node " + Quoted(dir()) + " " + PortOf(address);
  // The first replica is given its master's port as an extra argument, the first master none, so
  // each returns in its original role whatever a failover has changed since.
  if (address == first_replica_) call += " " + PortOf(first_master_);
  return RunScript(call);
}

}  // namespace tarven::testing
