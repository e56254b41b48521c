// The worker slots: each fetches one task at a time from the queues in a fresh weighted order,
// runs its handler on a thread of its own and records the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "taskq/active_attempts.h"
#include "taskq/broker.h"
#include "taskq/diagnostics.h"
#include "taskq/handler.h"
#include "taskq/handler_threads.h"
#include "taskq/queue_order.h"
#include "taskq/server.h"
#include "taskq/slot_board.h"
#include "taskq/wakeup.h"

namespace taskq {

// What the slots share with the rest of the server; everything outlives the slots.
struct SlotServices {
  Broker& broker;
  ActiveAttempts& attempts;
  Wakeup& wakeup;
  HandlerThreads& threads;
  SlotBoard& board;
  Diagnostics& diag;
};

class Processor {
 public:
  Processor(const ServerConfig& config, const std::vector<QueueWeight>& queues,
            const std::map<std::string, QueueKeys>& keys, SlotServices services, Handler& handler);

  // Runs slot number `slot` until `stop_fetching` is requested and its current task has ended.
  void RunSlot(int slot, std::stop_token stop_fetching);

 private:
  void Execute(int slot, Dequeued task);
  void RunAttempt(int slot, const QueueKeys& keys, TaskInfo task, const std::string& token);
  // Writes the outcome, retrying while `keep_trying` says the lease may still hold.
  void Record(const QueueKeys& keys, const std::string& id, const std::string& token,
              const Finish& finish, const std::function<bool()>& keep_trying);
  void IdleWait(std::mt19937_64& rng, std::stop_token stop);

  const ServerConfig& config_;
  const std::vector<QueueWeight>& queues_;
  const std::map<std::string, QueueKeys>& keys_;
  SlotServices s_;
  Handler& handler_;
};

}  // namespace taskq
