// The retry machinery shared by the cluster and sentinel topologies. Internal to the redis module.
//
// A pipeline is split into units that a server applies or refuses as a whole: one command, or a
// transaction from MULTI to its EXEC (or DISCARD). A unit refused by a redirection (MOVED, ASK,
// TRYAGAIN, CLUSTERDOWN) or by a demoted master (READONLY) ran nothing, so it can be sent again
// elsewhere; the units that were not refused keep their replies.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "redis/client.h"

namespace tarven::redis::detail {

class PendingUnits {
 public:
  explicit PendingUnits(const std::vector<std::vector<std::string>>& commands);

  // The commands of the pending units in order; with `asking`, ASKING before each unit. While
  // every unit is pending and without `asking`, the commands as given (no copy is made).
  const std::vector<std::vector<std::string>>& Request(bool asking);
  // Stores the replies to Request(asking). Units holding a reply for which `refused` is true stay
  // pending; the first such reply is returned.
  std::optional<Reply> Take(std::vector<Reply> replies, bool asking,
                            const std::function<bool(const Reply&)>& refused);

  bool done() const { return pending_.empty(); }
  // Whether every pending command may be sent twice (see Resendable in command_traits.h).
  bool resendable() const;
  std::vector<Reply> TakeReplies() { return std::move(replies_); }

 private:
  struct Unit {
    size_t begin, end;
  };
  const std::vector<std::vector<std::string>>& commands_;
  std::vector<Unit> pending_;
  size_t original_units_ = 0;
  std::vector<Reply> replies_;
  std::vector<std::vector<std::string>> request_;  // a partial or ASKING request
};

// Waits between the attempts of one call: 25 ms, doubling up to 500 ms, for as long as the window
// (from the call's start) and the context's deadline allow.
class Backoff {
 public:
  Backoff(const Context& ctx, std::chrono::nanoseconds window);
  // Sleeps before the next attempt; false when no time is left for one or the context ended.
  bool Wait();

 private:
  const Context& ctx_;
  Context::Clock::time_point until_;
  std::chrono::nanoseconds delay_;
};

bool ReplyStartsWith(const Reply& reply, std::string_view prefix);

}  // namespace tarven::redis::detail
