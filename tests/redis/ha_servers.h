// A local Redis Cluster (three masters, one replica each) and a Sentinel set (a master, its
// replica, three sentinels) for tests, started and stopped by the functions of
// scripts/lib/redis_ha.sh in a temporary directory that is removed with the object. Failure
// detection is short (1 s), so a failover takes a second or two. Processes are found by the pid
// files the scripts write, so a test can kill -9 one and start it again.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarven::testing {

// The servers' processes, one sub-directory of dir() each ("node-<port>", "sentinel-<port>").
class HaServers {
 public:
  ~HaServers();
  HaServers(const HaServers&) = delete;
  HaServers& operator=(const HaServers&) = delete;

  const std::string& dir() const { return dir_; }
  // SIGKILL to the server at "host:port"; returns when it is gone.
  void Kill(const std::string& address);
  // SIGSTOP / SIGCONT: the server hangs with its connections open, then goes on.
  void Freeze(const std::string& address);
  void Thaw(const std::string& address);

 protected:
  explicit HaServers(std::string dir) : dir_(std::move(dir)) {}
  static std::string NewDir(const char* name);
  // Runs `call` (a function of redis_ha.sh with its arguments) in bash; true when it succeeded.
  bool RunScript(const std::string& call) const;
  int Pid(const std::string& address) const;

 private:
  std::string dir_;
};

class RedisCluster : public HaServers {
 public:
  // Null when the cluster did not come up.
  static std::unique_ptr<RedisCluster> Start(int node_timeout_ms = 1000);
  ~RedisCluster();

  // Every node ("127.0.0.1:<port>"), masters and replicas as they were created.
  const std::vector<std::string>& nodes() const { return nodes_; }
  // Starts a killed node again with its data and cluster identity; false when it did not come up.
  bool Restart(const std::string& address);

 private:
  RedisCluster(std::string dir, int node_timeout_ms)
      : HaServers(std::move(dir)), node_timeout_ms_(node_timeout_ms) {}
  int node_timeout_ms_;
  std::vector<std::string> nodes_;
};

class SentinelSet : public HaServers {
 public:
  static std::unique_ptr<SentinelSet> Start();
  ~SentinelSet();

  const std::string& master_name() const { return master_name_; }
  const std::string& first_master() const { return first_master_; }
  const std::string& first_replica() const { return first_replica_; }
  const std::vector<std::string>& sentinels() const { return sentinels_; }
  // Starts the killed server at `address` again as it was configured at first (the master as a
  // master, as after a crash and a restart).
  bool Restart(const std::string& address);

 private:
  using HaServers::HaServers;
  std::string master_name_ = "tarven-test";
  std::string first_master_, first_replica_;
  std::vector<std::string> sentinels_;
};

}  // namespace tarven::testing
