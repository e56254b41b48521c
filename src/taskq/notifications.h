// Waiting for the notification lists of a server's queues (docs/queue-protocol.md, "notify"): one
// BLPOP over all of them, on a client reserved for blocking calls. Safe for concurrent use as far
// as the borrowed client is (each wait holds one of its connections).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/keys.h"

namespace taskq {

class Notifications {
 public:
  Notifications(tarven::redis::Client& blocking, const std::map<std::string, QueueKeys>& keys,
                std::chrono::nanoseconds timeout);

  // Waits up to the time-out for a token; true when one arrived. Ends early, with the context's
  // error, when `ctx` is cancelled.
  tarven::Result<bool> Wait(const tarven::Context& ctx);

 private:
  tarven::redis::Client& blocking_;
  const std::chrono::nanoseconds timeout_;
  std::vector<std::string> command_;
};

}  // namespace taskq
