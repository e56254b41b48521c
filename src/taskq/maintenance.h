// The server's background passes over its queues: forwarding due tasks and trimming, recovery of
// tasks whose lease ran out, and the heartbeat in the registry of servers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "redis/client.h"
#include "taskq/broker.h"
#include "taskq/diagnostics.h"
#include "taskq/queue_order.h"
#include "taskq/retry_delay.h"
#include "taskq/slot_board.h"

namespace taskq {

// Moves due scheduled and retry tasks to pending and applies the retention limits.
void ForwardAndTrim(const tarven::Context& ctx, Broker& broker,
                    const std::map<std::string, QueueKeys>& keys, Diagnostics& diag);

// Takes up running tasks whose lease ran out more than `grace` ago: each is a failed attempt with
// the lease-expired error (retried after the delay, or archived when its retries are used up).
// Returns how many it took up in each queue of `keys` (0 where none, also when the pass was cut
// short by `ctx`).
std::map<std::string, int64_t> RecoverExpiredLeases(const tarven::Context& ctx, Broker& broker,
                                                    tarven::redis::Client& redis,
                                                    const std::map<std::string, QueueKeys>& keys,
                                                    std::chrono::nanoseconds grace,
                                                    const RetryDelayFunc& retry_delay,
                                                    Diagnostics& diag);

// This server's entry in the registry of running servers.
struct ServerInfo {
  std::string id;
  std::string host;
  int pid = 0;
  SysTime started_at;
  int concurrency = 0;
  std::vector<QueueWeight> queues;
  std::map<std::string, int> limits;  // concurrency limits per task type
};

// Writes the server's info and slots with an expiry of `ttl`, and registers its queues.
void Heartbeat(const tarven::Context& ctx, tarven::redis::Client& redis, const ServerInfo& info,
               bool fetching, SlotBoard& board, std::chrono::nanoseconds ttl, Diagnostics& diag);
// Removes the server from the registry.
void Unregister(const tarven::Context& ctx, tarven::redis::Client& redis, const std::string& id);

}  // namespace taskq
