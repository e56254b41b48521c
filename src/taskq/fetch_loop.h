// The server's fetch loop: it takes tasks for the worker slots that are free and writes the
// outcomes of ended attempts, batching both into one exchange script call per queue, all calls of
// a round in one pipeline. It runs on two threads, so that one round can be planned and sent while
// the other waits for its reply; outcomes and slots that free up meanwhile go into the next round.
//
// Queue order: for each free slot a fresh weighted order is drawn and the slot's request goes to
// the first queue of it that is not marked empty; a queue that returned fewer tasks than asked is
// marked empty for `empty_queue_recheck`. When every queue is marked empty the loop is idle: the
// thread of a free slot (in Next) sends an idle round and, when it brings tasks, keeps the first
// and runs it without waking another thread; no other round gives that slot a task while its
// thread waits in Redis. The idle round's exchange calls (one task asked for each free slot, the
// marks ignored, every queue asked for one before any for a second) go behind a BLPOP on the
// queues' notification lists and a wake list, in one pipeline on a connection of their own, with a
// random time-out in [interval/2, interval*3/2). On a cluster there is one such pipeline per wait
// group (queues whose lists share a hash slot), sent at once, and the first that returns by a
// notification token ends the others' waits. Redis runs the calls as soon as the BLPOP returns, by
// a token or by its time-out, so a task put on an idle queue is taken in the round trip that brings
// its token (unless the free slots are fewer than the queues and its queue was left out). The
// loop's threads meanwhile write the outcomes that arrive.
// When fetching stops during an idle round, tokens on the wake lists end its waits.
//
// Taking ahead: while the attempts that ended lately ran short (under kShortRun on average), a
// round also asks for up to `prefetch` tasks beyond the free slots. They wait in a ready line, in
// the order they came, and a slot that frees takes the first at once, its outcome going into a
// later round, so slots do not wait for a round trip between two short tasks. While one such
// round is in flight and no slot waits for a task, the next round waits for it, so that each
// carries more outcomes and tasks. A task held longer than the hold time (a quarter of the lease,
// at most kMaxHold) goes back to its queue unstarted, and nothing more is taken ahead until an
// attempt ends; the graceful stop sends every held task back. A held task's run time and deadline
// count from the moment a slot takes it; its lease counts from the call that took it.
//
// An outcome that cannot be written (Redis unreachable) is tried again each round while its
// attempt's lease may still hold; after Close's deadline the rest is given up (recovery takes
// those tasks up once their leases have run out). Every attempt whose outcome was handed over is
// reported to the configured observer once it was written or given up, without the loop's lock
// and before the round's new tasks reach their slots. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
  // When it came to hand: the reply that brought it arrived, or a slot took it from the ready line.
  Attempt::Steady::time_point fetched;
  SysTime fetched_at;
  // When the call that took it was sent: its lease in Redis counts from then.
  Attempt::Steady::time_point lease_from;
};

// An outcome to write. `attempt` is null for a task that never reached a handler (it could not be
// decoded, or it came as fetching stopped); such an outcome is given up at `give_up_at`.
struct PendingEnd {
  const QueueKeys* keys = nullptr;
  Ending ending;
  std::shared_ptr<Attempt> attempt;
  Attempt::Steady::time_point give_up_at;
};

class FetchLoop {
 public:
  using Steady = Attempt::Steady;
  // The threads that run Run (so the rounds that may be in flight at once).
  static constexpr int kThreads = 2;
  // Tasks are taken ahead while the recent attempts' average run time is below this.
  static constexpr std::chrono::milliseconds kShortRun{10};
  static constexpr std::chrono::seconds kMaxHold{1};

  FetchLoop(const ServerConfig& config, const std::vector<QueueWeight>& queues,
            const std::map<std::string, QueueKeys>& keys, Broker& broker, ActiveAttempts& attempts,
            Notifications& notifications, Diagnostics& diag);

  // Slot side: hands over the outcome of the slot's last attempt (if any), then waits for the
  // slot's next task (sending an idle round meanwhile when the loop hands it one); none once
  // fetching has stopped.
  std::optional<Assignment> Next(int slot, std::optional<PendingEnd> finished);
  // An outcome from outside the slots' loop (an attempt ended early).
  void Submit(PendingEnd end);

  // The body of each of the kThreads threads: returns once Close has written or given up every
  // outcome.
  void Run();
  // No more tasks are taken; slots waiting for one get none.
  void StopFetching();
  // Gives the idle round until `deadline` to end (the wake tokens of StopFetching end it), then
  // aborts its wait if it is still in Redis (a hung server): the slot whose thread sends it must
  // be free to end. Tasks it may have taken then are left to recovery.
  void AbortIdleWait(Steady::time_point deadline);
  // Writes the outcomes left until `deadline`, gives up the rest, and ends Run. Returns once every
  // Run has returned; calls in flight at the deadline are aborted.
  void Close(Steady::time_point deadline);

 private:
  enum class Step { kEnd, kRound, kIdleRound, kInterrupt };
  struct Round {
    bool idle = false;
    std::chrono::nanoseconds wait{};  // idle rounds: the BLPOP's time-out
    Steady::time_point sent;
    std::vector<PendingEnd> ends;
    std::vector<ExchangeRequest> requests;
    size_t reserved = 0;  // tasks asked for
  };
  // The result of each queue's call in a round (a round holds one request per queue).
  using ResultOf = std::map<const QueueKeys*, const ExchangeResult*>;

  // Waits (holding `lock`) until there is something to do.
  Step AwaitWork(std::unique_lock<std::mutex>& lock);
  // Tasks that a round planned now may ask for: for the free slots, and ahead of them.
  size_t Available() const;
  size_t Ahead() const;
  // The first task in the ready line whose hold time is not over (those whose is go back),
  // restamped as fetched now; none when there is none.
  std::optional<Assignment> TakeReady();
  // An idle round handed to a slot is still what the loop would do now.
  bool IdleRoundDue() const;
  // Sends the held tasks whose hold time is over (all of them with `all`) back to their queues.
  void ReturnHeld(bool all);
  // When the first held task's hold time is over; none when none is held.
  std::optional<Steady::time_point> HoldEnd() const;
  // Learns from an attempt that ended how long attempts run.
  void LearnRunTime(Attempt& attempt);
  bool HasQueueToTry(Steady::time_point now) const;
  // When the first queue marked empty is asked again.
  Steady::time_point NextRecheck() const;
  void ClearEmptyMarks();
  // The next round, from the outcomes waiting and the free slots (called holding mu_).
  Round PlanRound(bool idle);
  // Asks the queues for `wanted` tasks, each the first queue of a fresh weighted order that is not
  // marked empty; returns the tasks asked for. An idle round ignores the marks and first asks each
  // queue for one (in one drawn order, while tasks are wanted), so that the token of any queue
  // brings its task in the round trip.
  size_t AskQueues(size_t wanted, bool idle, std::map<const QueueKeys*, ExchangeRequest>& by_queue);
  // The wait groups of an idle round in flight on a cluster: which still wait, and whether one was
  // ended by a token that announces a task.
  class GroupWaits {
   public:
    explicit GroupWaits(size_t groups) : waiting_(groups, true) {}
    // Marks `group` as returned; true when it is the first that returned by a token.
    bool Done(size_t group, bool by_token);
    std::vector<size_t> Waiting();

   private:
    std::mutex mu_;
    std::vector<bool> waiting_;
    bool woken_ = false;
  };

  // Plans, sends and settles one round (releasing `lock` meanwhile).
  void RunRound(std::unique_lock<std::mutex>& lock, bool idle);
  // Has a free slot's own thread send the idle round: the thread that its reply wakes then runs the
  // round's first task itself, without waking another.
  void HandIdleRound();
  tarven::Result<std::vector<ExchangeResult>> Send(const tarven::Context& ctx, const Round& round);
  // One wait group's share of an idle round: its wait with its exchange calls behind. `waits`
  // (several groups) ends the other groups' waits when this one's brings a token.
  tarven::Result<std::vector<ExchangeResult>> WaitAndExchange(
      const tarven::Context& ctx, const Round& round, size_t group,
      const std::vector<ExchangeRequest>& requests, GroupWaits* waits);
  // The round's outcomes as Redis took them (called without mu_: it touches only the round).
  void Settle(const Round& round, const ResultOf& result_of);
  // The round's tasks to the free slots, and the rest to the ready line.
  void Apply(const Round& round, std::vector<ExchangeResult>& results);
  // The outcomes of the round's calls that failed while others went through go into a later round.
  void RetryFailed(Round& round, const ResultOf& result_of);
  void Retry(Round& round, const tarven::Error& error);
  // An outcome not written: into a later round, or given up when its time is over.
  void Requeue(PendingEnd& end, Steady::time_point now);
  // Ends the wait of the idle round in flight (releasing `lock` meanwhile).
  void Interrupt(std::unique_lock<std::mutex>& lock);
  // Wakes the slots given a task (releasing `lock` meanwhile).
  void WakeAssigned(std::unique_lock<std::mutex>& lock);
  // Reports the attempts given up since the last call (releasing `lock` meanwhile).
  void ReportGivenUp(std::unique_lock<std::mutex>& lock);
  bool GiveUp(const PendingEnd& end, Steady::time_point now) const;
  void Queue(PendingEnd end);
  // Wakes the loop's waiting threads (called holding mu_).
  void WakeLoop();
  template <class Pred>
  void LoopWait(std::unique_lock<std::mutex>& lock, std::optional<Steady::time_point> until,
                Pred ready);
  // Forgets an outcome that will not be written.
  void Abandon(const PendingEnd& end);
  void Assign(Dequeued d, const Round& round, Steady::time_point fetched, SysTime fetched_at);
  std::string NewToken();

  const ServerConfig& config_;
  const std::vector<QueueWeight>& queues_;
  const std::map<std::string, QueueKeys>& keys_;
  Broker& broker_;
  ActiveAttempts& attempts_;
  Notifications& notifications_;
  Diagnostics& diag_;
  const std::chrono::nanoseconds hold_;  // how long a task taken ahead may wait for a slot
  const std::pair<tarven::Context, tarven::Context::Canceler> abort_ =
      tarven::Context::Background().WithCancel();
  const std::pair<tarven::Context, tarven::Context::Canceler> abort_idle_ =
      abort_.first.WithCancel();

  std::mutex mu_;
  std::mt19937_64 rng_;
  std::condition_variable loop_cv_;  // the loop's threads wait here for work
  std::condition_variable done_cv_;  // Close waits here for the threads to return
  std::deque<int> free_slots_;
  std::deque<Assignment> ready_;  // tasks taken ahead of the free slots, oldest first
  uint64_t ready_joined_ = 0;     // tasks that joined the line so far
  // The recent attempts' average run time; none before the first attempt ended.
  std::optional<std::chrono::nanoseconds> run_time_;
  bool ahead_paused_ = false;  // a held task went back; nothing is taken ahead until one ends
  int busy_rounds_ = 0;        // rounds in flight other than an idle round
  std::vector<std::optional<Assignment>> mailboxes_;
  std::vector<int> assigned_;  // slots given a task in the current round, to be woken
  std::vector<std::unique_ptr<std::condition_variable>> slot_cvs_;
  std::vector<PendingEnd> ends_;
  // Attempts whose outcome was given up, to be reported once mu_ is released.
  std::vector<std::shared_ptr<Attempt>> given_up_;
  std::map<const QueueKeys*, Steady::time_point> empty_until_;
  size_t requested_ = 0;      // tasks asked for by the rounds in flight
  bool idle_round_ = false;   // an idle round is in flight (or handed to a slot)
  int idle_slot_ = -1;        // the free slot whose thread is to send the idle round
  int idle_sender_ = -1;      // the free slot whose thread sends it now
  bool interrupted_ = false;  // its wait was ended (or is being ended) on purpose
  // After a failed round: no round before this, and the wait after the next failure.
  Steady::time_point retry_at_ = Steady::time_point::min();
  std::chrono::nanoseconds backoff_ = std::chrono::milliseconds(50);
  int waiting_ = 0;  // threads in LoopWait
  int running_ = kThreads;
  bool fetching_ = true;
  bool closing_ = false;
  Steady::time_point close_deadline_;
};

}  // namespace taskq
