// The waits of an idle server (docs/queue-protocol.md, "notify"): one BLPOP over the notification
// lists of all its queues and the server's own wake list, on a client reserved for blocking calls,
// and the token on the wake list that ends such a wait early. Safe for concurrent use as far as the
// borrowed client is (each call holds one of its connections).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "taskq/broker.h"
#include "taskq/keys.h"

namespace taskq {

class Notifications {
 public:
  Notifications(tarven::redis::Client& blocking, const std::map<std::string, QueueKeys>& keys,
                std::string wake_key);

  // A wait of up to `timeout` for a token on any of the lists.
  WaitFirst Wait(std::chrono::nanoseconds timeout) const;
  // Ends the wait in flight at once: a token on the wake list (it expires unless taken).
  tarven::Status Interrupt(const tarven::Context& ctx);

 private:
  tarven::redis::Client& blocking_;
  const std::string wake_key_;
  std::vector<std::string> keys_;  // BLPOP and its keys
};

}  // namespace taskq
