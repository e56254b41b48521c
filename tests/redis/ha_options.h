// Client options for the local cluster and sentinel set of ha_servers.h: every node or sentinel
// as a seed, failover_wait 20 s (a failover there takes a second or two).
#pragma once

#include "redis/client.h"
#include "redis/ha_servers.h"

namespace tarven::testing {

inline redis::Options ClusterClientOptions(const RedisCluster& cluster) {
  redis::Options o;
  o.mode = redis::Mode::kCluster;
  o.address = cluster.nodes().front();
  o.seeds.assign(cluster.nodes().begin() + 1, cluster.nodes().end());
  o.failover_wait = std::chrono::seconds(20);
  return o;
}

inline redis::Options SentinelClientOptions(const SentinelSet& set) {
  redis::Options o;
  o.mode = redis::Mode::kSentinel;
  o.address = set.sentinels().front();
  o.seeds.assign(set.sentinels().begin() + 1, set.sentinels().end());
  o.sentinel_master = set.master_name();
  o.failover_wait = std::chrono::seconds(20);
  return o;
}

}  // namespace tarven::testing
