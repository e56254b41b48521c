// The waits of an idle server (docs/queue-protocol.md, "notify"): a BLPOP over the notification
// lists of a group of its queues and the group's wake list, on a client reserved for blocking
// calls, and the tokens on the wake lists that end such waits early. On one Redis every queue is
// in one group; on a cluster a group holds the queues whose lists share a hash slot, since one
// BLPOP cannot span two. Safe for concurrent use as far as the borrowed client is (each call holds
// one of its connections).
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
                const std::string& server_id);

  size_t groups() const { return groups_.size(); }
  // The group that waits for the queue of `keys`.
  size_t GroupOf(const QueueKeys* keys) const { return group_of_.at(keys); }
  // A wait of up to `timeout` for a token on any list of `group`.
  WaitFirst Wait(size_t group, std::chrono::nanoseconds timeout) const;
  // Whether `waited`, the reply of `group`'s wait, is a token from a notification list (which
  // announces a task), not from the wake list and not a time-out.
  bool Announces(size_t group, const tarven::redis::Reply& waited) const;
  // Ends the wait of `group` in flight at once: a token on its wake list (it expires unless
  // taken).
  tarven::Status Interrupt(const tarven::Context& ctx, size_t group);
  // Ends the waits of every group.
  tarven::Status InterruptAll(const tarven::Context& ctx);
  // Removes the wake lists (graceful stop).
  void Remove(const tarven::Context& ctx);

 private:
  struct Group {
    std::string wake_key;
    std::vector<std::string> blpop;  // BLPOP and its keys
  };
  tarven::redis::Client& blocking_;
  std::vector<Group> groups_;
  std::map<const QueueKeys*, size_t> group_of_;
};

}  // namespace taskq
