// The worker slots: long-lived threads that each run one task at a time, calling its handler on
// the slot's own thread. A slot gets its tasks from the fetch loop and hands the outcomes back to
// it. When an attempt is ended early (deadline, lost lease, cancel request, end of the shutdown
// wait) while its handler still runs, the slot moves on at once on a new thread; the old thread
// is kept among the handler threads and joined once its handler has returned. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "taskq/active_attempts.h"
#include "taskq/diagnostics.h"
#include "taskq/fetch_loop.h"
#include "taskq/handler.h"
#include "taskq/handler_threads.h"
#include "taskq/server.h"
#include "taskq/slot_board.h"

namespace taskq {

// What the slots share with the rest of the server; everything outlives the slots.
struct SlotServices {
  FetchLoop& fetch;
  ActiveAttempts& attempts;
  HandlerThreads& threads;
  SlotBoard& board;
  Diagnostics& diag;
};

class Processor {
 public:
  Processor(const ServerConfig& config, SlotServices services, Handler& handler);

  // Starts one thread per slot.
  void Start();
  // Ends an attempt whose handler is still running: its outcome goes to the fetch loop (none
  // for a lost lease) and its slot continues on a new thread.
  void EndEarly(const std::shared_ptr<Attempt>& attempt, Attempt::End why);
  // Waits up to `timeout` until no handler is running; true when none is.
  bool WaitForHandlers(std::chrono::nanoseconds timeout);
  // Joins the slot threads (after the fetch loop stopped handing out tasks); slots whose attempt
  // is ended early from now on get no new thread.
  void JoinSlots();

 private:
  struct SlotThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  SlotThread Spawn(int slot);
  void RunSlot(int slot);
  // Runs one task; false when the attempt was ended early (this thread no longer serves the slot).
  bool RunAttempt(int slot, Assignment a, std::optional<PendingEnd>& outcome);
  void HandlerEnded();

  const ServerConfig& config_;
  SlotServices s_;
  Handler& handler_;

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // handlers whose attempt has not ended
  bool joining_ = false;
  std::vector<SlotThread> slots_;
};

}  // namespace taskq
