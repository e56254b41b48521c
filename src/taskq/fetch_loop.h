// The server's fetch loop, on a thread of its own: it takes tasks for the worker slots that are
// free and writes the outcomes of ended attempts, batching both into one exchange script call per
// queue, all calls of a round in one pipeline. While a round is in flight, slots that free up and
// outcomes that arrive wait for the next round, so under load one round trip serves several slots.
//
// Queue order: for each free slot a fresh weighted order is drawn and the slot's request goes to
// the first queue of it that is not marked empty; a queue that returned fewer tasks than asked is
// marked empty for `empty_queue_recheck`. When every queue is marked empty the loop is idle: it
// waits for the poll interval (randomised) or a wake-up (Wake, from the notification lists) and
// clears the marks. While no slot is busy, nothing but a notification can bring work, so the idle
// loop waits on the notification lists itself (a thread fewer between a new task and its start).
//
// An outcome that cannot be written (Redis unreachable) is tried again each round while its
// attempt's lease may still hold; after Close's deadline the rest is given up (recovery takes
// those tasks up once their leases have run out). Every attempt whose outcome was handed over is
// reported to the configured observer once it was written or given up, without the loop's lock
// and before the round's new tasks reach their slots. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context.h"
#include "taskq/active_attempts.h"
#include "taskq/attempt.h"
#include "taskq/broker.h"
#include "taskq/diagnostics.h"
#include "taskq/notifications.h"
#include "taskq/queue_order.h"
#include "taskq/server.h"

namespace taskq {

// A task handed to a slot.
struct Assignment {
  const QueueKeys* keys = nullptr;
  TaskInfo task;
  std::string token;
  Attempt::Steady::time_point fetched;
  SysTime fetched_at;
};

// An outcome to write. `attempt` is null for a task that never reached a handler (it could not be
// decoded); such an outcome is given up at `give_up_at`.
struct PendingEnd {
  const QueueKeys* keys = nullptr;
  Ending ending;
  std::shared_ptr<Attempt> attempt;
  Attempt::Steady::time_point give_up_at;
};

class FetchLoop {
 public:
  using Steady = Attempt::Steady;

  FetchLoop(const ServerConfig& config, const std::vector<QueueWeight>& queues,
            const std::map<std::string, QueueKeys>& keys, Broker& broker, ActiveAttempts& attempts,
            Notifications& notifications, Diagnostics& diag);

  // Slot side: hands over the outcome of the slot's last attempt (if any), then waits for the
  // slot's next task; none once fetching has stopped.
  std::optional<Assignment> Next(int slot, std::optional<PendingEnd> finished);
  // An outcome from outside the slots' loop (an attempt ended early).
  void Submit(PendingEnd end);

  // The loop's thread body: returns once Close has written or given up every outcome.
  void Run();
  // No more tasks are taken; slots waiting for one get none.
  void StopFetching();
  // Writes the outcomes left until `deadline`, gives up the rest, and ends Run. Returns once Run
  // has returned; a call in flight at the deadline is aborted.
  void Close(Steady::time_point deadline);

  // For the waker: waits until the loop is idle; false on a stop request.
  bool WaitForIdle(std::stop_token stop);
  // New work may be ready: an idle loop tries every queue again.
  void Wake();

 private:
  struct Round {
    std::vector<PendingEnd> ends;
    std::vector<ExchangeRequest> requests;
  };

  // Waits (holding `lock`) until there is something to do; false when the loop should end.
  bool AwaitWork(std::unique_lock<std::mutex>& lock);
  bool HasQueueToTry(Steady::time_point now) const;
  void ClearEmptyMarks();
  // The next round, from the outcomes waiting and the free slots (called holding mu_).
  Round PlanRound();
  // The round's outcomes as Redis took them (called without mu_: it touches only the round).
  void Settle(const Round& round, const std::vector<ExchangeResult>& results);
  // The round's tasks to the free slots.
  void Apply(const Round& round, std::vector<ExchangeResult>& results);
  void Retry(Round& round, const tarven::Error& error);
  // Reports the attempts given up since the last call (called without mu_).
  void ReportGivenUp();
  bool GiveUp(const PendingEnd& end, Steady::time_point now) const;
  // Idle with every slot free: waits on the notification lists (releasing `lock` meanwhile).
  void WaitForNotification(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds fallback);
  // Wakes the loop if it waits (called holding mu_).
  void WakeLoop();
  template <class Pred>
  void LoopWait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout, Pred ready);
  // Forgets an outcome that will not be written.
  void Abandon(const PendingEnd& end);
  void Assign(Dequeued d, Steady::time_point fetched, SysTime fetched_at);
  std::string NewToken();

  const ServerConfig& config_;
  const std::vector<QueueWeight>& queues_;
  const std::map<std::string, QueueKeys>& keys_;
  Broker& broker_;
  ActiveAttempts& attempts_;
  Notifications& notifications_;
  Diagnostics& diag_;
  std::mt19937_64 rng_;  // the loop's thread only
  // Attempts whose outcome was given up, to be reported once mu_ is released; the loop's thread
  // only.
  std::vector<std::shared_ptr<Attempt>> given_up_;
  const std::pair<tarven::Context, tarven::Context::Canceler> abort_ =
      tarven::Context::Background().WithCancel();

  std::mutex mu_;
  std::condition_variable loop_cv_;      // the loop waits here for work
  std::condition_variable_any idle_cv_;  // the waker waits here for the loop to be idle
  std::condition_variable done_cv_;      // Close waits here for Run to return
  std::deque<int> free_slots_;
  std::vector<std::optional<Assignment>> mailboxes_;
  std::vector<int> assigned_;  // slots given a task in the current round, to be woken
  std::vector<std::unique_ptr<std::condition_variable>> slot_cvs_;
  std::vector<PendingEnd> ends_;
  std::map<const QueueKeys*, Steady::time_point> empty_until_;
  bool loop_waiting_ = false;
  bool fetching_ = true;
  bool idle_ = false;
  bool woken_ = false;
  bool closing_ = false;
  // Ends the loop's own wait on the notification lists, while there is one.
  std::optional<tarven::Context::Canceler> notification_wait_;
  bool done_ = false;
  Steady::time_point close_deadline_;
};

}  // namespace taskq
