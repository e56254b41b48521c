// Waiting for replicas after the queue's writes (docs/operations.md, "Failover"): Redis
// replicates asynchronously, so a write acknowledged just before its master dies can be missing on
// the replica promoted in its place. With replicas set, an enqueue and each exchange call (the
// outcomes it records, the leases it grants) are followed on their connection by WAIT, so the
// caller goes on only once that many replicas have them, or the time-out has passed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace taskq {

struct Durability {
  int replicas = 0;  // 0: no wait
  std::chrono::milliseconds timeout{1000};
};

// WAIT <replicas> <timeout ms>; empty when no replica is waited for.
inline std::vector<std::string> WaitCommand(const Durability& d) {
  if (d.replicas <= 0) return {};
  return {"WAIT", std::to_string(d.replicas), std::to_string(d.timeout.count())};
}

}  // namespace taskq
